// The launcher's configuration: the records with their code defaults, the built-in texts, and the
// JSON forms.
//
// Reading (`parse_config` from text, `read_config_value` from the page's parsed value) follows the
// strict record rules of core/json.h: every section and field may be missing and then takes its
// code default (not the built-in text's value), unknown keys are skipped, `server` included, and the
// result's server section is always empty: callers install `default_server_config()`. Writing:
// `config_to_json` is the compact form for the page (declared key order, server included);
// `write_config` stores data/config.json pretty-printed with sorted keys and no server section,
// through a fsynced temporary sibling and a rename (the error text is the system's message).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json_fwd.h"

namespace velmor {

// A text, or a map from language code to text (kept in code order, so "en" precedes "ru").
struct Localized {
  using Map = std::map<std::string, std::string>;
  std::variant<std::string, Map> value;

  Localized() = default;
  Localized(std::string text) : value(std::move(text)) {}
  Localized(const char* text) : value(std::string(text)) {}
  Localized(Map map) : value(std::move(map)) {}

  const std::string* text() const { return std::get_if<std::string>(&value); }
  const Map* map() const { return std::get_if<Map>(&value); }
  bool operator==(const Localized&) const = default;
};

namespace json {
// A string is the text form; an object whose values are all strings the language map (a repeated
// code keeps its last text); anything else matches neither form.
template <>
struct Codec<Localized> {
  static Result<void> read(const Node& n, Localized& out, Path& path);
  static nlohmann::ordered_json write(const Localized& v);
};
}  // namespace json

// The language map {"ru": ru, "en": en}.
Localized localized_pair(std::string ru, std::string en);

struct Branding {
  std::string name = "Velmor";
  std::string wordmark = "VELMOR";
  std::string tagline = "Quorvath";
  std::string logo;
  std::string accent = "#3ddc84";
  std::string accentSoft = "#7af2ac";
  std::string background;
  bool operator==(const Branding&) const = default;
  static constexpr auto fields() {
    using velmor::json::field;
    return std::tuple{field("name", &Branding::name),         field("wordmark", &Branding::wordmark),
                      field("tagline", &Branding::tagline),   field("logo", &Branding::logo),
                      field("accent", &Branding::accent),     field("accentSoft", &Branding::accentSoft),
                      field("background", &Branding::background)};
  }
};

struct ServerConfig {
  std::string manifestUrl;
  std::string contentUrl;
  std::string siteUrl;
  std::string registerUrl;
  std::string authUrl;
  bool allowHttpAuth = false;
  std::vector<std::pair<std::string, std::string>> headers;  // (name, value)
  bool operator==(const ServerConfig&) const = default;
  static constexpr auto fields() {
    using velmor::json::field;
    using S = ServerConfig;
    return std::tuple{field("manifestUrl", &S::manifestUrl), field("contentUrl", &S::contentUrl),
                      field("siteUrl", &S::siteUrl),         field("registerUrl", &S::registerUrl),
                      field("authUrl", &S::authUrl),         field("allowHttpAuth", &S::allowHttpAuth),
                      field("headers", &S::headers)};
  }
};

struct Profile {
  std::string id = "x86";
  Localized label = localized_pair("Запуск", "Launch");
  std::string exe = "element/elementclient.exe";
  std::string args = "startbypatcher";
  bool enabled = true;
  bool operator==(const Profile&) const = default;
  static constexpr auto fields() {
    using velmor::json::field;
    return std::tuple{field("id", &Profile::id), field("label", &Profile::label),
                      field("exe", &Profile::exe), field("args", &Profile::args),
                      field("enabled", &Profile::enabled)};
  }
};

std::vector<Profile> default_profiles();

struct GameConfig {
  std::string dir;
  std::vector<Profile> profiles = default_profiles();
  std::string loginArgs = "user:{user} pwd:{password} role:{nick}";
  std::string extraArgs;
  std::uint64_t multiDelayMs = 4000;
  std::uint32_t maxClients = 6;
  std::string folderName = "Velmor Quorvath 1.4.2";
  std::string shortcutName = "Velmor QV 1.4.2";
  bool operator==(const GameConfig&) const = default;
  static constexpr auto fields() {
    using velmor::json::field;
    using G = GameConfig;
    return std::tuple{field("dir", &G::dir),           field("profiles", &G::profiles),
                      field("loginArgs", &G::loginArgs), field("extraArgs", &G::extraArgs),
                      field("multiDelayMs", &G::multiDelayMs), field("maxClients", &G::maxClients),
                      field("folderName", &G::folderName), field("shortcutName", &G::shortcutName)};
  }
};

std::vector<std::string> default_protect_globs();

struct UpdateConfig {
  std::uint64_t concurrency = 6;
  std::uint64_t hashJobs = 4;
  bool checkOnStart = true;
  bool autoDownload = false;
  std::vector<std::string> protect = default_protect_globs();
  bool pruneUnknown = true;
  std::uint64_t speedLimit = 0;  // KiB per second, 0: no limit
  bool partialFiles = true;
  bool operator==(const UpdateConfig&) const = default;
  static constexpr auto fields() {
    using velmor::json::field;
    using U = UpdateConfig;
    return std::tuple{field("concurrency", &U::concurrency), field("hashJobs", &U::hashJobs),
                      field("checkOnStart", &U::checkOnStart), field("autoDownload", &U::autoDownload),
                      field("protect", &U::protect),         field("pruneUnknown", &U::pruneUnknown),
                      field("speedLimit", &U::speedLimit),   field("partialFiles", &U::partialFiles)};
  }
};

struct UiConfig {
  std::string lang = "ru";
  std::uint64_t slideIntervalMs = 8000;
  bool reduceMotion = false;
  std::string afterLaunch = "minimize";
  bool rememberLastAccount = true;
  bool operator==(const UiConfig&) const = default;
  static constexpr auto fields() {
    using velmor::json::field;
    using U = UiConfig;
    return std::tuple{field("lang", &U::lang), field("slideIntervalMs", &U::slideIntervalMs),
                      field("reduceMotion", &U::reduceMotion), field("afterLaunch", &U::afterLaunch),
                      field("rememberLastAccount", &U::rememberLastAccount)};
  }
};

struct Link {
  Localized label;
  std::string url;
  std::string icon;
  bool operator==(const Link&) const = default;
  static constexpr auto fields() {
    using velmor::json::field;
    return std::tuple{field("label", &Link::label), field("url", &Link::url),
                      field("icon", &Link::icon)};
  }
};

// Plain values throughout: a copy is a deep snapshot.
struct Config {
  Branding branding;
  ServerConfig server;
  GameConfig game;
  UpdateConfig update;
  UiConfig ui;
  std::vector<Link> links;
  std::vector<Link> socials;
  bool operator==(const Config&) const = default;
};

namespace json {
// Six sections by key or position: branding, game, update, ui, links, socials. The server section
// has neither a key nor a position when reading; writing puts it second.
template <>
struct Codec<Config> {
  static Result<void> read(const Node& n, Config& out, Path& path);
  static nlohmann::ordered_json write(const Config& v);
};
}  // namespace json

Branding default_branding();
Profile default_profile();

// The configuration used when "config.json" is missing or broken, and by a reset.
extern const std::string_view default_config_text;

struct BrandInfo {
  std::string mark;  // "Velmor Launcher"
  std::string site;  // the service's web site (the built-in server configuration's siteUrl)
};
BrandInfo brand_info();

Result<Config> parse_config(std::string_view text);
// The built-in server configuration of this build; the empty ServerConfig if it does not read.
ServerConfig default_server_config();

Result<Config> read_config_value(const nlohmann::json& value);
nlohmann::ordered_json config_to_json(const Config& config);
// The text write_config stores.
std::string config_file_text(const Config& config);
Result<void> write_config(const std::filesystem::path& data_root, const Config& config);

}  // namespace velmor
