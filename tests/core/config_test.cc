#include "core/config.h"

#include <gtest/gtest.h>
#include <velmor/build_config.h>

#include <fstream>
#include <functional>

#include "core/fileio.h"
#include "core/json.h"
#include "core/paths.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

Config builtin_config() {
  auto c = parse_config(default_config_text);
  EXPECT_TRUE(c) << c.error().message;
  return c ? *c : Config{};
}

TEST(ConfigDefaults, BuiltInTextDiffersFromCodeDefaultsOnlyWhereIntended) {
  Config c = builtin_config();
  EXPECT_EQ(c.branding.accentSoft, "#8bf5b8");
  ASSERT_EQ(c.links.size(), 5u);
  ASSERT_EQ(c.socials.size(), 4u);
  EXPECT_EQ(c.links[0].label, localized_pair("Сайт", "Website"));
  EXPECT_EQ(c.links[4].url, "https://velmor.example/wiki/rules");
  for (const auto& l : c.links) {
    EXPECT_TRUE(l.url.starts_with("https://")) << l.url;
    EXPECT_EQ(l.icon, "");
  }
  std::vector<std::string> icons;
  for (const auto& s : c.socials) icons.push_back(s.icon);
  EXPECT_EQ(icons, (std::vector<std::string>{"vk", "telegram", "discord", "youtube"}));

  c.branding.accentSoft = "#7af2ac";
  c.links.clear();
  c.socials.clear();
  EXPECT_EQ(c, Config{});
  EXPECT_TRUE(default_config_text.ends_with("}\n"));
  EXPECT_EQ(default_config_text.find("server"), std::string_view::npos);
}

TEST(ConfigDefaults, RecordsHoldTheirValues) {
  Config d;
  ASSERT_EQ(d.game.profiles.size(), 2u);
  EXPECT_EQ(d.game.profiles[0].id, "x86");
  EXPECT_EQ(d.game.profiles[0].label, localized_pair("Запуск X32", "Launch X32"));
  EXPECT_EQ(d.game.profiles[1].exe, "element/elementclient64.exe");
  EXPECT_FALSE(d.game.profiles[1].enabled);
  EXPECT_EQ(default_profile().label, localized_pair("Запуск", "Launch"));
  EXPECT_EQ(d.update.protect.size(), 14u);
  EXPECT_EQ(d.update.protect.front(), "manifest.json");
  EXPECT_EQ(d.update.protect.back(), "element/cache/**");
  EXPECT_EQ(d.server, ServerConfig{});
  EXPECT_EQ(d.ui.lang, "ru");
  EXPECT_EQ(d.game.maxClients, 6u);
}

TEST(ConfigDefaults, BuiltInServerConfigurationAndBrand) {
  auto built = velmor::json::parse_as<ServerConfig>(build::kServerConfigText);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(default_server_config(), *built);
  EXPECT_FALSE(built->manifestUrl.empty());

  auto product = fileio::read_file(fs::path(VELMOR_SOURCE_DIR) / "app-config" / "server.json");
  ASSERT_TRUE(product);
  auto server = velmor::json::parse_as<ServerConfig>(*product);
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_TRUE(server->manifestUrl.ends_with("/client/manifest.json"));
  EXPECT_TRUE(server->contentUrl.ends_with("/launcher/content.json"));
  EXPECT_TRUE(server->registerUrl.ends_with("/register"));
  EXPECT_TRUE(server->authUrl.ends_with("/api/launcher"));
  EXPECT_FALSE(server->allowHttpAuth);

  BrandInfo brand = brand_info();
  EXPECT_EQ(brand.mark, "Velmor Launcher");
  EXPECT_EQ(brand.site, built->siteUrl);
}

struct ParseCase {
  std::string text;
  std::string error;  // empty: reads
  std::function<void(const Config&)> check = nullptr;
};

void expect_outcome(const ParseCase& c, const Result<Config>& r) {
  if (c.error.empty()) {
    ASSERT_TRUE(r) << c.text << " -> " << r.error().message;
    if (c.check) c.check(*r);
  } else {
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos)
        << c.text << " -> " << r.error().message;
  }
}

TEST(ParseConfig, AcceptsAndRejects) {
  const ParseCase cases[] = {
      {"", "end of input"},
      {" \n ", "end of input"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{}", "", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"[]", "", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {R"({"server": {"manifestUrl": 1}, "server": null})", "",
       [](const Config& c) { EXPECT_EQ(c.server, ServerConfig{}); }},
      {R"({"server": {"manifestUrl": "https://other/"}})", "",
       [](const Config& c) { EXPECT_EQ(c.server, ServerConfig{}); }},
      {R"({"branding": null})", "\"branding\": expected an object or an array, found null"},
      {R"({"branding": {"Name": "x"}})", "",
       [](const Config& c) { EXPECT_EQ(c.branding, default_branding()); }},
      {R"({"branding": ["N"]})", "",
       [](const Config& c) {
         Branding want;
         want.name = "N";
         EXPECT_EQ(c.branding, want);
       }},
      {R"({"game": {"maxClients": 4294967295}})", "",
       [](const Config& c) { EXPECT_EQ(c.game.maxClients, 4294967295u); }},
      {R"({"game": {"maxClients": 4294967296}})", "\"game.maxClients\": number out of range"},
      {R"({"game": {"maxClients": -1}})", "\"game.maxClients\": number out of range"},
      {R"({"game": {"multiDelayMs": 4000.0}})", "\"game.multiDelayMs\": expected an integer"},
      {R"({"game": {"multiDelayMs": 18446744073709551615}})", ""},
      {R"({"game": {"profiles": []}})", "",
       [](const Config& c) { EXPECT_TRUE(c.game.profiles.empty()); }},
      {R"({"game": {"profiles": [{}, ["p2", "Play"]]}})", "",
       [](const Config& c) {
         ASSERT_EQ(c.game.profiles.size(), 2u);
         EXPECT_EQ(c.game.profiles[0], default_profile());
         EXPECT_EQ(c.game.profiles[1].id, "p2");
         EXPECT_EQ(c.game.profiles[1].label, Localized("Play"));
         EXPECT_EQ(c.game.profiles[1].exe, "element/elementclient.exe");
       }},
      {R"({"update": {"tagline": 1, "checkOnStart": "no"}})",
       "\"update.checkOnStart\": expected a boolean, found a string at line 1 column 43"},
      {R"({"ui": {"lang": null}})", "\"ui.lang\": expected a string, found null"},
      {R"({"ui": {"lang": ""}})", "", [](const Config& c) { EXPECT_EQ(c.ui.lang, ""); }},
      {R"({"links": {}})", "\"links\": expected an array, found an object"},
      {R"({"links": [{"label": 5}]})", "\"links[0].label\": matches neither form"},
      {R"({"links": [{"label": {"en": "a", "ru": 1}}]})", "\"links[0].label\": matches neither"},
      {R"({"links": [{"label": {}}]})", "",
       [](const Config& c) {
         ASSERT_EQ(c.links.size(), 1u);
         EXPECT_EQ(c.links[0].label, Localized(Localized::Map{}));
         EXPECT_EQ(c.links[0].url, "");
       }},
      {R"({"socials": [{"label": {"ru": "a", "en": "b", "ru": "c"}}]})", "",
       [](const Config& c) {
         EXPECT_EQ(c.socials.at(0).label, (Localized(Localized::Map{{"en", "b"}, {"ru", "c"}})));
       }},
      {R"({"branding": {}, "branding": {}})", "repeated key \"branding\" at line 1 column 18"},
      {R"({"tagline": 1, "tagline": 2})", ""},
      {R"([{}, {}, {}, {}, [], [], {}])", "trailing values"},
      {R"([{}, {}, {}, {}, [], [],])", "syntax error"},
      {R"({} {})", "syntax error"},
      {R"({}])", "syntax error"},
      {"{}\n\t\r ", ""},
  };
  for (const auto& c : cases) {
    expect_outcome(c, parse_config(c.text));
  }
}

TEST(ReadConfigValue, FollowsTheFileRulesOnAParsedValue) {
  const ParseCase cases[] = {
      {R"({"server": {"manifestUrl": "https://elsewhere/"}, "ui": {"lang": "en"}})", "",
       [](const Config& c) {
         EXPECT_EQ(c.server, ServerConfig{});
         EXPECT_EQ(c.ui.lang, "en");
         EXPECT_TRUE(c.links.empty());
       }},
      {R"([{"name": "N"}])", "", [](const Config& c) { EXPECT_EQ(c.branding.name, "N"); }},
      {R"({"game": {"maxClients": -1}})", "number out of range"},
      {R"({"game": {"maxClients": 4294967296}})", "number out of range"},
      {R"({"ui": {"slideIntervalMs": 8000.5}})", "\"ui.slideIntervalMs\": expected an integer"},
      {R"({"game": {"profiles": [{"label": ["x"]}]}})", "matches neither form"},
      {R"([{}, {}, {}, {}, [], [], {}])", "trailing values"},
      {R"("config")", "expected an object or an array, found a string"},
  };
  for (const auto& c : cases) {
    expect_outcome(c, read_config_value(nlohmann::json::parse(c.text)));
  }
}

Config sample_config() {
  Config c;
  c.server = default_server_config();
  c.server.headers = {{"X-A", "1"}};
  c.game.profiles = {Profile{"p", Localized(Localized::Map{{"ru", "Р"}, {"en", "E"}}), "a/b.exe",
                             "-x", true}};
  c.game.dir = "/games/Velmor \x1f/";
  c.update.protect = {"b/**", "a"};
  c.links = {Link{"Plain", "https://x/", ""}};
  return c;
}

TEST(WriteConfig, FileFormIsSortedPrettyWithoutServer) {
  EXPECT_EQ(config_file_text(sample_config()),
            R"({
  "branding": {
    "accent": "#3ddc84",
    "accentSoft": "#7af2ac",
    "background": "",
    "logo": "",
    "name": "Velmor",
    "tagline": "Quorvath",
    "wordmark": "VELMOR"
  },
  "game": {
    "dir": "/games/Velmor \u001f/",
    "extraArgs": "",
    "folderName": "Velmor Quorvath 1.4.2",
    "loginArgs": "user:{user} pwd:{password} role:{nick}",
    "maxClients": 6,
    "multiDelayMs": 4000,
    "profiles": [
      {
        "args": "-x",
        "enabled": true,
        "exe": "a/b.exe",
        "id": "p",
        "label": {
          "en": "E",
          "ru": "Р"
        }
      }
    ],
    "shortcutName": "Velmor QV 1.4.2"
  },
  "links": [
    {
      "icon": "",
      "label": "Plain",
      "url": "https://x/"
    }
  ],
  "socials": [],
  "ui": {
    "afterLaunch": "minimize",
    "lang": "ru",
    "reduceMotion": false,
    "rememberLastAccount": true,
    "slideIntervalMs": 8000
  },
  "update": {
    "autoDownload": false,
    "checkOnStart": true,
    "concurrency": 6,
    "hashJobs": 4,
    "partialFiles": true,
    "protect": [
      "b/**",
      "a"
    ],
    "pruneUnknown": true,
    "speedLimit": 0
  }
})");
}

std::vector<std::string> keys(const nlohmann::ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(ConfigToJson, CompactFormKeepsDeclaredOrderAndServer) {
  Config c = sample_config();
  auto j = config_to_json(c);
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(j), (V{"branding", "server", "game", "update", "ui", "links", "socials"}));
  EXPECT_EQ(keys(j["branding"]), (V{"name", "wordmark", "tagline", "logo", "accent", "accentSoft",
                                    "background"}));
  EXPECT_EQ(keys(j["server"]), (V{"manifestUrl", "contentUrl", "siteUrl", "registerUrl", "authUrl",
                                  "allowHttpAuth", "headers"}));
  EXPECT_EQ(keys(j["game"]), (V{"dir", "profiles", "loginArgs", "extraArgs", "multiDelayMs",
                                "maxClients", "folderName", "shortcutName"}));
  EXPECT_EQ(keys(j["game"]["profiles"][0]), (V{"id", "label", "exe", "args", "enabled"}));
  EXPECT_EQ(keys(j["update"]), (V{"concurrency", "hashJobs", "checkOnStart", "autoDownload",
                                  "protect", "pruneUnknown", "speedLimit", "partialFiles"}));
  EXPECT_EQ(keys(j["ui"]), (V{"lang", "slideIntervalMs", "reduceMotion", "afterLaunch",
                              "rememberLastAccount"}));
  EXPECT_EQ(keys(j["links"][0]), (V{"label", "url", "icon"}));

  std::string text = velmor::json::dump_compact(j);
  EXPECT_NE(text.find(R"("label":{"en":"E","ru":"Р"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("headers":[["X-A","1"]])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("icon":"")"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with(R"({"branding":{"name":"Velmor","wordmark":"VELMOR",)")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(WriteConfig, RoundTripsAndReplacesTheFile) {
  char tmpl[] = "/tmp/velmor-config-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  Config c = sample_config();

  ASSERT_TRUE(write_config(root, Config{}));
  ASSERT_TRUE(write_config(root, c));
  auto text = fileio::read_file(config_path(root));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, config_file_text(c));
  auto back = parse_config(*text);
  ASSERT_TRUE(back) << back.error().message;
  Config want = c;
  want.server = ServerConfig{};
  EXPECT_EQ(*back, want);

  auto from_page = read_config_value(nlohmann::json::parse(velmor::json::dump_compact(config_to_json(c))));
  ASSERT_TRUE(from_page) << from_page.error().message;
  EXPECT_EQ(*from_page, want);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "data")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});

  fs::path blocked = root / "blocked";
  fs::create_directories(blocked);
  std::ofstream(blocked / "data") << "a file where the folder goes";
  auto r = write_config(blocked, c);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmor
