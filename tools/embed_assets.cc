// velmor-embed: turns build inputs into C++ sources for the window program.
//
//   velmor-embed page DIR OUT.cc
//     Every file under DIR becomes one entry of page_assets(), keyed "/" + its path under DIR and
//     stored as one Brotli stream; the inline scripts of every .html file are hashed for the
//     content-security policy. DIR must hold index.html.
//   velmor-embed context APP_CONFIG_DIR ICON.png OUT.cc
//     window.json and security.json become app_context(); the icon (square, RGBA) is stored as
//     raw pixels.
//   velmor-embed icons OUT.cc ICON.png...
//     The PNG files become launcher_icons(), each with its size (square images, one per size),
//     smallest first; the files are stored as they are.
//
// The output is written only when it changes, so an unchanged input does not rebuild the program.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) { throw std::runtime_error(message); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec) && read_file(path) == text) return;
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

// A C++ string literal; octal escapes, because a hex escape would swallow following digits.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string byte_array(std::string_view name, std::string_view bytes) {
  std::string out = "const unsigned char " + std::string(name) + "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n   ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
    out += ',';
  }
  return out + "\n};\n";
}

// "'sha256-<Base64>'", the policy's hash-source form.
std::string digest_source(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) die("sha256");
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The bodies of the classic and module scripts that carry no src attribute. Data blocks (a type
// that is no script type) are not scripts and are skipped.
std::vector<std::string> inline_scripts(const std::string& html) {
  const std::string low = lower(html);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t p = pos + 7;
    if (p < low.size() && !std::isspace(static_cast<unsigned char>(low[p])) && low[p] != '>' &&
        low[p] != '/') {
      pos = p;
      continue;
    }
    // Attributes up to the tag's end, quotes respected.
    bool has_src = false;
    std::string type;
    while (p < low.size() && low[p] != '>') {
      if (std::isspace(static_cast<unsigned char>(low[p])) || low[p] == '/') {
        ++p;
        continue;
      }
      std::size_t name_start = p;
      while (p < low.size() && !std::isspace(static_cast<unsigned char>(low[p])) && low[p] != '=' &&
             low[p] != '>')
        ++p;
      std::string name = low.substr(name_start, p - name_start);
      std::string value;
      while (p < low.size() && std::isspace(static_cast<unsigned char>(low[p]))) ++p;
      if (p < low.size() && low[p] == '=') {
        ++p;
        while (p < low.size() && std::isspace(static_cast<unsigned char>(low[p]))) ++p;
        if (p < low.size() && (low[p] == '"' || low[p] == '\'')) {
          char q = low[p++];
          std::size_t v = p;
          while (p < low.size() && low[p] != q) ++p;
          value = low.substr(v, p - v);
          if (p < low.size()) ++p;
        } else {
          std::size_t v = p;
          while (p < low.size() && !std::isspace(static_cast<unsigned char>(low[p])) && low[p] != '>')
            ++p;
          value = low.substr(v, p - v);
        }
      }
      if (name == "src") has_src = true;
      if (name == "type") type = value;
    }
    if (p >= low.size()) break;
    const std::size_t body = p + 1;
    const std::size_t end = low.find("</script", body);
    if (end == std::string::npos) break;
    const bool is_script = type.empty() || type == "module" || type == "text/javascript" ||
                           type == "application/javascript" || type == "text/ecmascript";
    if (!has_src && is_script) out.push_back(html.substr(body, end - body));
    pos = end;
  }
  return out;
}

std::string brotli(const std::string& bytes, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("brotli compression failed");
  out.resize(size);
  // Check the stream now rather than at run time.
  std::string back(bytes.size(), '\0');
  std::size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &back_size,
                              reinterpret_cast<uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != bytes.size() || back != bytes)
    die("brotli round trip failed");
  return out;
}

bool is_text(std::string_view key) {
  for (std::string_view ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map"}) {
    if (key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext) return true;
  }
  return false;
}

std::string view_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += "    std::string_view(" + literal(s) + ", " + std::to_string(s.size()) + "),\n";
  return out;
}

int embed_page(const fs::path& dir, const fs::path& out_path) {
  if (!fs::is_regular_file(dir / "index.html")) die(dir.string() + " holds no index.html");
  struct File {
    std::string key;
    std::string bytes;
  };
  std::vector<File> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    files.push_back({"/" + fs::relative(e.path(), dir).generic_string(), read_file(e.path())});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::string src =
      "// Generated by velmor-embed from the page build. Do not edit.\n"
      "#include \"shell/gtk/app_context.h\"\n\n"
      "namespace velmor::shell {\nnamespace {\n\n";
  std::string entries, pages;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    const std::string name = "kFile" + std::to_string(i);
    src += "// " + f.key + "\n" + byte_array(name, brotli(f.bytes, is_text(f.key)));
    entries += "    {std::string_view(" + literal(f.key) + "), std::span<const unsigned char>(" + name +
               "), " + std::to_string(f.bytes.size()) + "},\n";
    if (f.key.size() > 5 && f.key.substr(f.key.size() - 5) == ".html") {
      std::vector<std::string> digests;
      for (const auto& s : inline_scripts(f.bytes)) digests.push_back(digest_source(s));
      std::string span = "{}";
      if (!digests.empty()) {
        src += "constexpr std::string_view kDigests" + std::to_string(i) + "[] = {\n" +
               view_list(digests) + "};\n";
        span = "std::span<const std::string_view>(kDigests" + std::to_string(i) + ")";
      }
      pages += "    {std::string_view(" + literal(f.key) + "), " + span + "},\n";
    }
  }
  src += "\nconst PageAsset kEntries[] = {\n" + entries + "};\n";
  src += "const PageScripts kPages[] = {\n" + pages + "};\n";
  src += "const PageAssets kAssets{kEntries, {}, kPages};\n\n}  // namespace\n\n"
         "const PageAssets& page_assets() { return kAssets; }\n\n}  // namespace velmor::shell\n";
  write_if_changed(out_path, src);
  return 0;
}

std::string text_of(const nlohmann::json& obj, const char* key) {
  if (!obj.contains(key) || !obj[key].is_string()) die(std::string("missing text ") + key);
  return obj[key].get<std::string>();
}

int embed_context(const fs::path& dir, const fs::path& icon, const fs::path& out_path) {
  const auto app = nlohmann::json::parse(read_file(dir / "window.json"));
  const auto sec = nlohmann::json::parse(read_file(dir / "security.json"));
  const auto& w = app.at("window");
  auto num = [&](const char* k) { return std::to_string(w.at(k).get<int>()); };
  auto flag = [&](const char* k) { return std::string(w.at(k).get<bool>() ? "true" : "false"); };

  std::string src =
      "// Generated by velmor-embed from app-config/ and icons/. Do not edit.\n"
      "#include \"shell/gtk/app_context.h\"\n\n"
      "namespace velmor::shell {\nnamespace {\n\n";
  std::string directives;
  int n = 0;
  for (const auto& d : sec.at("csp")) {
    std::vector<std::string> sources;
    for (const auto& s : d.at(1)) sources.push_back(s.get<std::string>());
    const std::string name = "kSources" + std::to_string(n++);
    src += "constexpr std::string_view " + name + "[] = {\n" + view_list(sources) + "};\n";
    directives += "    {std::string_view(" + literal(d.at(0).get<std::string>()) + "), " + name + "},\n";
  }
  src += "constexpr CspDirective kCsp[] = {\n" + directives + "};\n";
  std::vector<std::string> scope = sec.at("assetScope").get<std::vector<std::string>>();
  std::vector<std::string> grants = sec.at("grants").at(text_of(w, "label")).get<std::vector<std::string>>();
  src += "constexpr std::string_view kScope[] = {\n" + view_list(scope) + "};\n";
  src += "constexpr std::string_view kGrants[] = {\n" + view_list(grants) + "};\n";

  GError* error = nullptr;
  GdkPixbuf* pix = gdk_pixbuf_new_from_file(icon.c_str(), &error);
  if (pix == nullptr) die("cannot read icon " + icon.string() + ": " + (error ? error->message : "?"));
  const int size = gdk_pixbuf_get_width(pix);
  if (gdk_pixbuf_get_height(pix) != size || !gdk_pixbuf_get_has_alpha(pix) ||
      gdk_pixbuf_get_n_channels(pix) != 4 || gdk_pixbuf_get_bits_per_sample(pix) != 8)
    die("the window icon must be a square RGBA image with 8 bits per channel");
  std::string rgba;
  const guchar* pixels = gdk_pixbuf_read_pixels(pix);
  for (int y = 0; y < size; ++y)
    rgba.append(reinterpret_cast<const char*>(pixels + y * gdk_pixbuf_get_rowstride(pix)), size * 4);
  g_object_unref(pix);
  src += byte_array("kIcon", rgba);

  src += "\nconst AppContext kContext{\n"
         "    .product_name = " + literal(text_of(app, "productName")) + ",\n" +
         "    .version = " + literal(text_of(app, "version")) + ",\n" +
         "    .identifier = " + literal(text_of(app, "identifier")) + ",\n" +
         "    .page_origin = " + literal(text_of(sec, "pageOrigin")) + ",\n" +
         "    .asset_origin = " + literal(text_of(sec, "assetOrigin")) + ",\n" +
         "    .window = {.label = " + literal(text_of(w, "label")) + ", .url = " + literal(text_of(w, "url")) +
         ", .title = " + literal(text_of(w, "title")) + ",\n" +
         "               .width = " + num("width") + ", .height = " + num("height") +
         ", .min_width = " + num("minWidth") + ", .min_height = " + num("minHeight") + ",\n" +
         "               .center = " + flag("center") + ", .resizable = " + flag("resizable") +
         ", .maximizable = " + flag("maximizable") + ", .minimizable = " + flag("minimizable") + ",\n" +
         "               .closable = " + flag("closable") + ", .decorations = " + flag("decorations") +
         ", .transparent = " + flag("transparent") + ", .visible = " + flag("visible") + ",\n" +
         "               .focus = " + flag("focus") + ", .zoom_hotkeys = " + flag("zoomHotkeysEnabled") + "},\n" +
         "    .csp = kCsp,\n    .asset_scope = kScope,\n    .grants = kGrants,\n"
         "    .icon_rgba = kIcon,\n    .icon_size = " + std::to_string(size) + ",\n};\n\n"
         "}  // namespace\n\nconst AppContext& app_context() { return kContext; }\n\n"
         "}  // namespace velmor::shell\n";
  write_if_changed(out_path, src);
  return 0;
}

int embed_icons(const fs::path& out_path, const std::vector<std::string>& files) {
  struct Icon {
    int size;
    std::string bytes;
    std::string name;
  };
  std::vector<Icon> icons;
  for (const auto& file : files) {
    GError* error = nullptr;
    GdkPixbuf* pix = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (pix == nullptr) {
      const std::string why = error ? error->message : "?";
      if (error) g_error_free(error);
      die("cannot read icon " + file + ": " + why);
    }
    const int size = gdk_pixbuf_get_width(pix);
    const int height = gdk_pixbuf_get_height(pix);
    g_object_unref(pix);
    if (height != size) die("the icon " + file + " is not square");
    for (const auto& i : icons)
      if (i.size == size) die("the icons " + i.name + " and " + file + " have the same size");
    icons.push_back({size, read_file(file), fs::path(file).filename().string()});
  }
  std::sort(icons.begin(), icons.end(), [](const Icon& a, const Icon& b) { return a.size < b.size; });
  std::string src =
      "// Generated by velmor-embed from icons/. Do not edit.\n"
      "#include \"platform/icons.h\"\n\n"
      "namespace velmor::platform {\nnamespace {\n\n"
      "constexpr IconImage kIcons[] = {\n";
  for (const auto& i : icons)
    src += "    // " + i.name + "\n    {" + std::to_string(i.size) + ", std::string_view(" + literal(i.bytes) +
           ", " + std::to_string(i.bytes.size()) + ")},\n";
  src += "};\n\n}  // namespace\n\nstd::span<const IconImage> launcher_icons() { return kIcons; }\n\n"
         "}  // namespace velmor::platform\n";
  write_if_changed(out_path, src);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "page") return embed_page(args[1], args[2]);
    if (args.size() == 4 && args[0] == "context") return embed_context(args[1], args[2], args[3]);
    if (args.size() >= 3 && args[0] == "icons")
      return embed_icons(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    std::cerr << "usage: velmor-embed page DIR OUT.cc | context APP_CONFIG_DIR ICON.png OUT.cc"
                 " | icons OUT.cc ICON.png...\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "velmor-embed: " << e.what() << "\n";
    return 1;
  }
}
