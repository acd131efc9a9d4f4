/*
 * Supplies the built-in configuration and converts between Config records and their JSON forms.
 * Reading fills a private record of six sections and builds a Config from it, with the server
 * section left empty; that section comes from the build's own text instead. Writing goes two ways:
 * the page's form keeps the server section, while the file's form drops it.
 */
#include "core/config.h"

#include <velmor/build_config.h>

#include "core/fileio.h"
#include "core/json.h"
#include "core/paths.h"

namespace velmor {

Localized localized_pair(std::string ru, std::string en) {
  return Localized(Localized::Map{{"ru", std::move(ru)}, {"en", std::move(en)}});
}

// These two entries are repeated in default_config_text, so a change here belongs there too. Only
// x86 starts enabled.
std::vector<Profile> default_profiles() {
  return {
      Profile{"x86", localized_pair("Запуск X32", "Launch X32"), "element/elementclient.exe",
              "startbypatcher", true},
      Profile{"x64", localized_pair("Запуск X64", "Launch X64"), "element/elementclient64.exe",
              "startbypatcher", false},
  };
}

// The same fourteen patterns, in the same order, stand under "protect" in default_config_text;
// keep the two lists in step.
std::vector<std::string> default_protect_globs() {
  return {"manifest.json",       "manifest.json.sig",      "overlay.json",
          "content.json",        "**/*.qvdl",              "**/*.qvraw",
          "**/*.orig",           "**/*.bak",               "launcher/**",
          "element/userdata/**", "element/logs/**",        "element/screenshots/**",
          "element/reportbugs/**", "element/cache/**"};
}

Branding default_branding() { return Branding{}; }
// Not an entry of default_profiles(): its label is the plain "Launch", where the x86 entry there
// has "Launch X32".
Profile default_profile() { return Profile{}; }

// This text and the code defaults differ on purpose of use: a file without "links" reads as an
// empty list, while this text brings five, and a missing accentSoft becomes #7af2ac, not the
// #8bf5b8 given here. It has no "server" key, since the reader would skip it.
const std::string_view default_config_text = R"velmor_cfg({
  "branding": {
    "name": "Velmor",
    "wordmark": "VELMOR",
    "tagline": "Quorvath",
    "logo": "",
    "accent": "#3ddc84",
    "accentSoft": "#8bf5b8",
    "background": ""
  },
  "game": {
    "dir": "",
    "profiles": [
      {
        "id": "x86",
        "label": {
          "ru": "Запуск X32",
          "en": "Launch X32"
        },
        "exe": "element/elementclient.exe",
        "args": "startbypatcher",
        "enabled": true
      },
      {
        "id": "x64",
        "label": {
          "ru": "Запуск X64",
          "en": "Launch X64"
        },
        "exe": "element/elementclient64.exe",
        "args": "startbypatcher",
        "enabled": false
      }
    ],
    "loginArgs": "user:{user} pwd:{password} role:{nick}",
    "extraArgs": "",
    "multiDelayMs": 4000,
    "maxClients": 6,
    "folderName": "Velmor Quorvath 1.4.2",
    "shortcutName": "Velmor QV 1.4.2"
  },
  "update": {
    "concurrency": 6,
    "hashJobs": 4,
    "checkOnStart": true,
    "autoDownload": false,
    "protect": [
      "manifest.json",
      "manifest.json.sig",
      "overlay.json",
      "content.json",
      "**/*.qvdl",
      "**/*.qvraw",
      "**/*.orig",
      "**/*.bak",
      "launcher/**",
      "element/userdata/**",
      "element/logs/**",
      "element/screenshots/**",
      "element/reportbugs/**",
      "element/cache/**"
    ],
    "pruneUnknown": true,
    "speedLimit": 0,
    "partialFiles": true
  },
  "ui": {
    "lang": "ru",
    "slideIntervalMs": 8000,
    "reduceMotion": false,
    "afterLaunch": "minimize",
    "rememberLastAccount": true
  },
  "links": [
    {
      "label": {
        "ru": "Сайт",
        "en": "Website"
      },
      "url": "https://velmor.example/",
      "icon": ""
    },
    {
      "label": {
        "ru": "Форум",
        "en": "Forum"
      },
      "url": "https://forum.velmor.example/",
      "icon": ""
    },
    {
      "label": {
        "ru": "Личный кабинет",
        "en": "Account"
      },
      "url": "https://cabinet.velmor.example/",
      "icon": ""
    },
    {
      "label": {
        "ru": "Поддержка",
        "en": "Support"
      },
      "url": "https://forum.velmor.example/support",
      "icon": ""
    },
    {
      "label": {
        "ru": "Правила сервера",
        "en": "Server rules"
      },
      "url": "https://velmor.example/wiki/rules",
      "icon": ""
    }
  ],
  "socials": [
    {
      "label": {
        "ru": "ВКонтакте",
        "en": "VK"
      },
      "url": "https://vk.com/",
      "icon": "vk"
    },
    {
      "label": {
        "ru": "Telegram",
        "en": "Telegram"
      },
      "url": "https://t.me/",
      "icon": "telegram"
    },
    {
      "label": {
        "ru": "Discord",
        "en": "Discord"
      },
      "url": "https://discord.gg/",
      "icon": "discord"
    },
    {
      "label": {
        "ru": "YouTube",
        "en": "YouTube"
      },
      "url": "https://www.youtube.com/",
      "icon": "youtube"
    }
  ]
}
)velmor_cfg";

namespace {

// The sections that the readers take, in their array positions.
struct ConfigSections {
  Branding branding;
  GameConfig game;
  UpdateConfig update;
  UiConfig ui;
  std::vector<Link> links;
  std::vector<Link> socials;
  static constexpr auto fields() {
    using json::field;
    using C = ConfigSections;
    // The order is part of the format: in the array form the third element is read as update, so
    // moving an entry changes what existing arrays mean.
    return std::tuple{field("branding", &C::branding), field("game", &C::game),
                      field("update", &C::update),     field("ui", &C::ui),
                      field("links", &C::links),       field("socials", &C::socials)};
  }
};

}  // namespace

namespace json {

// Assigns `out` only once a form has matched, so a failed read leaves it as it was. An empty
// object counts as a language map with no entries.
Result<void> Codec<Localized>::read(const Node& n, Localized& out, Path& path) {
  if (n.is_string()) {
    out = Localized(n.text);
    return {};
  }
  if (n.is_object()) {
    Localized::Map map;
    bool all_strings = true;
    for (const auto& m : n.members) {
      if (!m.value.is_string()) {
        all_strings = false;
        break;
      }
      // The later text wins: {"ru": "A", "ru": "B"} gives "B".
      map.insert_or_assign(m.key, m.value.text);
    }
    if (all_strings) {
      out = Localized(std::move(map));
      return {};
    }
  }
  // The error names the outer node, not the offending member: for {"ru": 1} it reports the kind of
  // the whole object.
  return std::unexpected(error_at(
      n, path,
      std::string("matches neither form of a localized text (a string, or an object of strings): "
                  "found ") +
          kind_name(n.kind)));
}

// The variant has two alternatives, so when map() answers null, text() points at the string. A
// default Localized is written as "".
nlohmann::ordered_json Codec<Localized>::write(const Localized& v) {
  if (const auto* map = v.map()) return Codec<Localized::Map>::write(*map);
  return *v.text();
}

Result<void> Codec<Config>::read(const Node& n, Config& out, Path& path) {
  // Read into a local first: an error in a late section, such as socials, must not leave `out`
  // half replaced.
  ConfigSections s;
  if (auto r = Codec<ConfigSections>::read(n, s, path); !r) return r;
  // The values follow Config's member order, with an empty server in second place. Swapping links
  // and socials would still compile, as both have the same type.
  out = Config{std::move(s.branding), ServerConfig{},      std::move(s.game), std::move(s.update),
               std::move(s.ui),       std::move(s.links), std::move(s.socials)};
  return {};
}

nlohmann::ordered_json Codec<Config>::write(const Config& v) {
  // ordered_json keeps the order of insertion, so the assignments below fix the key order that the
  // page receives.
  auto o = nlohmann::ordered_json::object();
  o["branding"] = to_ordered_json(v.branding);
  o["server"] = to_ordered_json(v.server);
  o["game"] = to_ordered_json(v.game);
  o["update"] = to_ordered_json(v.update);
  o["ui"] = to_ordered_json(v.ui);
  o["links"] = to_ordered_json(v.links);
  o["socials"] = to_ordered_json(v.socials);
  return o;
}

}  // namespace json

// A build text that does not read gives empty fields rather than an error, and brand_info() then
// answers an empty site.
ServerConfig default_server_config() {
  auto server = json::parse_as<ServerConfig>(build::kServerConfigText);
  return server ? std::move(*server) : ServerConfig{};
}

BrandInfo brand_info() {
  // The brand text: the product's name, then the service's web site, one per line.
  const std::string text = "Velmor Launcher\n" + default_server_config().siteUrl + "\n";
  // Returns a copy, so the result outlives `text`. For "  ab " b is 2 and the last kept index 3,
  // which gives length 3 - 2 + 1 = 2.
  auto trim = [](std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    // Blank input must leave here, because substr with npos as its start throws.
    if (b == std::string_view::npos) return std::string();
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
  };
  std::string_view rest = text;
  auto first_end = rest.find('\n');
  BrandInfo info;
  // The first newline is at index 15, so the mark is characters 0 to 14; removing 16 characters
  // below also drops the newline itself.
  info.mark = trim(rest.substr(0, first_end));
  if (first_end != std::string_view::npos) {
    rest.remove_prefix(first_end + 1);
    // Stops at the next newline, so only the first line of siteUrl could ever reach the page.
    info.site = trim(rest.substr(0, rest.find('\n')));
  }
  if (info.mark.empty()) info.mark = "Velmor Launcher";
  return info;
}

Result<Config> parse_config(std::string_view text) { return json::parse_as<Config>(text); }

Result<Config> read_config_value(const nlohmann::json& value) {
  return json::read_value<Config>(value);
}

nlohmann::ordered_json config_to_json(const Config& config) {
  return json::to_ordered_json(config);
}

std::string config_file_text(const Config& config) {
  nlohmann::json tree = json::to_sorted_json(config);
  // Dropped so that the build's server settings are not frozen into the user's file.
  tree.erase("server");
  return json::dump_pretty(tree);
}

Result<void> write_config(const std::filesystem::path& data_root, const Config& config) {
  return fileio::write_file_atomic(config_path(data_root), config_file_text(config));
}

}  // namespace velmor
