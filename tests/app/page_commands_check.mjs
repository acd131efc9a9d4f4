// node page_commands_check.mjs PRINT_COMMAND_TABLE
// Fails unless the page's list (ui/src/api/commands.js) names exactly the commands of the backend's
// table, each with the same argument keys, and gives each command one binding operation.
import { execFileSync } from 'node:child_process';
import { COMMANDS } from '../../ui/src/api/commands.js';

const backend = JSON.parse(execFileSync(process.argv[2], { encoding: 'utf8' }));
const page = new Map();
const problems = [];
for (const { name, method, keys } of COMMANDS) {
  if (page.has(name)) problems.push(`the page lists ${name} twice`);
  page.set(name, keys);
}
const methods = COMMANDS.map((c) => c.method);
for (const m of new Set(methods)) {
  if (methods.filter((x) => x === m).length > 1) problems.push(`the page's operation ${m} stands twice`);
}
const same = (a, b) => JSON.stringify([...a].sort()) === JSON.stringify([...b].sort());
for (const [name, keys] of Object.entries(backend)) {
  if (!page.has(name)) problems.push(`the page does not list the backend's command ${name}`);
  else if (!same(keys, page.get(name))) {
    problems.push(`${name}: the backend reads ${JSON.stringify(keys)}, the page sends ${JSON.stringify(page.get(name))}`);
  }
}
for (const name of page.keys()) {
  if (!Object.hasOwn(backend, name)) problems.push(`the page lists ${name}, which the backend's table does not have`);
}
if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
console.log(`${page.size} commands: the page's list and the backend's table agree`);
