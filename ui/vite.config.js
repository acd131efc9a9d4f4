import { brotliCompressSync, constants } from 'node:zlib';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// Prints every output file with its raw and Brotli sizes once the page is written.
function reportSizes() {
  let outDir = 'dist';
  return {
    name: 'report-sizes',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir;
    },
    closeBundle() {
      const files = [];
      const walk = (dir, prefix) => {
        for (const entry of readdirSync(dir, { withFileTypes: true })) {
          const path = join(dir, entry.name);
          if (entry.isDirectory()) walk(path, prefix + entry.name + '/');
          else files.push([prefix + entry.name, readFileSync(path)]);
        }
      };
      walk(outDir, '/');
      let raw = 0;
      let packed = 0;
      const lines = files.map(([key, bytes]) => {
        const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
        raw += bytes.length;
        packed += br;
        return `  ${key.padEnd(36)} ${String(bytes.length).padStart(9)} B raw ${String(br).padStart(9)} B brotli`;
      });
      lines.push(`  ${'total'.padEnd(36)} ${String(raw).padStart(9)} B raw ${String(packed).padStart(9)} B brotli`);
      console.log('page files:\n' + lines.join('\n'));
    },
  };
}

// The page's three pictures are always part of the output, also while no screen shows some of
// them yet; a picture the script imports is the same asset and is written once.
function pageImages() {
  const files = ['logo.png', 'mark.png', 'auth-hero.jpg'];
  return {
    name: 'page-images',
    apply: 'build',
    buildStart() {
      for (const name of files) {
        this.emitFile({ type: 'asset', name, source: readFileSync(new URL('./src/assets/' + name, import.meta.url)) });
      }
    },
  };
}

export default defineConfig({
  plugins: [preact(), pageImages(), reportSizes()],
  base: '/',
  // Each build folder of the launcher builds the page with a cache of its own (its lock too): Vite
  // refuses a second build of one project while another runs, and build folders build side by side.
  cacheDir: process.env.VELMOR_PAGE_CACHE_DIR || undefined,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    target: 'es2022',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        // The one style sheet is named after the page, like its script.
        assetFileNames: (info) =>
          (info.names ?? [info.name]).some((n) => n?.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{js,jsx}'],
  },
});
