// The game-save plugins: Minecraft (Java and Bedrock editions), GTA V
// single-player profiles, Stardew Valley and Black Myth: Wukong (with a
// look at common Steam folders). Each offers the save folder as a whole,
// less its caches and logs, and refuses a backup while the game runs.
#include "pkg/base/format.h"
#include "pkg/infra/plugin/builtins/builtins.h"
#include "pkg/infra/plugin/builtins/builtins_internal.h"

namespace tarnel::plugin::builtins {

namespace {

struct gameCategory {
  const char* id;
  const char* name;
  const char* nameEn;
  const char* description;
  const char* descriptionEn;
  bool on;
  int64_t mb;
  std::vector<std::string> paths;
};

// A game app: one folder, backed up whole less the exclude patterns.
DetectedApp gameApp(const std::string& pluginID, const std::string& name, const std::string& nameEn,
                    const std::string& folder, const std::string& schedule, std::vector<std::string> excludes,
                    const std::vector<gameCategory>& cats) {
  DetectedApp a;
  a.PluginID = pluginID;
  a.Name = name;
  a.NameEn = nameEn;
  a.InstallPath = folder;
  a.ConfigPaths = {folder};
  a.ExcludePatterns = std::move(excludes);
  for (const auto& c : cats) {
    a.Categories.push_back(BackupCategory{.ID = c.id,
                                          .Name = c.name,
                                          .NameEn = c.nameEn,
                                          .Description = c.description,
                                          .DescriptionEn = c.descriptionEn,
                                          .DefaultOn = c.on,
                                          .EstimatedMB = c.mb,
                                          .Paths = c.paths});
  }
  a.ScheduleHint = schedule;
  return a;
}

// The folder of the joined elements as the host resolves it.
std::string gameFolder(HostFunctions& host, const std::vector<std::string>& elems) {
  return host.ResolveEnvPath(host.JoinPath(elems));
}

// Proceed unless one of the images runs; the first running one decides.
BackupDecision gameDecision(const base::Context& ctx, HostFunctions& host, const std::vector<std::string>& images,
                            const std::string& message) {
  for (const auto& img : images) {
    if (host.IsProcessRunning(ctx, img)) return BackupDecision{.Proceed = false, .Message = message};
  }
  return BackupDecision{.Proceed = true};
}

// What the four game plugins share; each names its images, messages and
// detection.
class gamePlugin : public Plugin {
 public:
  base::Result<BackupDecision> BeforeBackup(const base::Context& ctx, HostFunctions& host,
                                            const DetectedApp&) override {
    return gameDecision(ctx, host, images(), busyMessage());
  }
  base::Status AfterBackup(const base::Context&, HostFunctions&, const DetectedApp&, const BackupResult&) override {
    return base::OkStatus();
  }
  base::Status Restore(const base::Context&, HostFunctions& host, const DetectedApp& app,
                       const RestoreOptions&) override {
    host.Log("info", base::Format(restoreFormat(), app.Name));
    return base::OkStatus();
  }

 protected:
  virtual std::vector<std::string> images() const = 0;
  virtual std::string busyMessage() const = 0;
  virtual const char* restoreFormat() const = 0;
};

const gameCategory kGameSaves{"saves", "游戏存档", "Game Saves", "所有世界的存档数据", "Save data for all worlds",
                              true, 500, {}};

class minecraftPlugin final : public gamePlugin {
 public:
  PluginInfo Info() override {
    return builtinInfo("minecraft", "Minecraft", "Minecraft", "备份 Minecraft 存档、模组和配置",
                       "Back up Minecraft saves, mods and configs", "", "game", allPlatforms());
  }
  base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions& host) override {
    std::vector<DetectedApp> apps;
    const std::string java = gameFolder(host, {"%APPDATA%", ".minecraft"});
    if (host.Exists(ctx, java)) {
      gameCategory saves = kGameSaves;
      saves.paths = {"saves"};
      apps.push_back(gameApp(
          "minecraft", "Minecraft Java 版", "Minecraft Java Edition", java, "daily",
          {"**/assets/**", "**/libraries/**", "**/versions/**", "**/logs/**", "**/crash-reports/**",
           "**/texturepacks/**", "**/webcache/**", "**/natives/**", "launcher_profiles.json", "launcher_settings.json"},
          {saves,
           {"mods", "模组", "Mods", "已安装的模组文件", "Installed mod files", true, 200, {"mods"}},
           {"modconfig", "模组配置", "Mod Configs", "模组配置文件", "Mod configuration files", true, 5, {"config"}},
           {"options", "游戏设置", "Game Settings", "options.txt 及其他设置文件", "options.txt and other settings files",
            true, 1, {}},
           {"resourcepacks", "资源包", "Resource Packs", "自定义资源包", "Custom resource packs", false, 100,
            {"resourcepacks"}},
           {"shaderpacks", "光影包", "Shader Packs", "光影模组使用的光影包", "Shader packs for shader mods", false, 50,
            {"shaderpacks"}}}));
    }
    const std::string bedrock = gameFolder(host, {"%LOCALAPPDATA%", "Packages", "Microsoft.MinecraftUWP_8wekyb3d8bbwe",
                                                  "LocalState", "games", "com.mojang"});
    if (host.Exists(ctx, bedrock)) {
      gameCategory saves = kGameSaves;
      saves.paths = {"minecraftWorlds"};
      apps.push_back(gameApp(
          "minecraft", "Minecraft 基岩版", "Minecraft Bedrock Edition", bedrock, "daily", {"**/cache/**"},
          {saves,
           {"resourcepacks", "资源包", "Resource Packs", "自定义资源包", "Custom resource packs", false, 100,
            {"resource_packs"}},
           {"behaviorpacks", "行为包", "Behavior Packs", "自定义行为包", "Custom behavior packs", false, 50,
            {"behavior_packs"}}}));
    }
    return apps;
  }

 protected:
  std::vector<std::string> images() const override { return {"javaw.exe", "Minecraft.exe"}; }
  std::string busyMessage() const override { return "Minecraft 正在运行，跳过本次备份以避免存档不一致"; }
  const char* restoreFormat() const override { return "恢复 Minecraft 配置: %s"; }
};

class gtavPlugin final : public gamePlugin {
 public:
  PluginInfo Info() override {
    return builtinInfo("gtav", "GTA V", "GTA V", "备份 GTA V 单人存档和设置",
                       "Back up GTA V single-player saves and settings", "", "game", windowsOnly());
  }
  base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions& host) override {
    const std::string profiles =
        gameFolder(host, {"%USERPROFILE%", "Documents", "Rockstar Games", "GTA V", "Profiles"});
    if (!host.Exists(ctx, profiles)) return std::vector<DetectedApp>{};
    const std::string folder = gameFolder(host, {"%USERPROFILE%", "Documents", "Rockstar Games"});
    return std::vector<DetectedApp>{gameApp(
        "gtav", "GTA V 存档与设置", "GTA V Saves & Settings", folder, "daily",
        {"**/Social Club/**/cache/**", "**/Social Club/**/tmp/**"},
        {{"story_saves", "单人存档", "Single-player Saves", "GTA V 单人游戏进度", "GTA V single-player game progress",
          true, 50, {"GTA V/Profiles"}},
         {"settings", "游戏设置", "Game Settings", "画面、操作等设置文件", "Graphics, controls and other settings files",
          true, 1, {}}})};
  }

 protected:
  std::vector<std::string> images() const override { return {"GTA5.exe", "PlayGTAV.exe"}; }
  std::string busyMessage() const override { return "GTA V 正在运行，跳过本次备份以避免存档不一致"; }
  const char* restoreFormat() const override { return "恢复 GTA V 存档: %s"; }
};

class stardewPlugin final : public gamePlugin {
 public:
  PluginInfo Info() override {
    return builtinInfo("stardew-valley", "星露谷物语", "Stardew Valley", "备份星露谷物语存档和模组配置",
                       "Back up Stardew Valley saves and mod configs", "", "game", allPlatforms());
  }
  base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions& host) override {
    const std::string folder = gameFolder(host, {"%APPDATA%", "StardewValley"});
    if (!host.Exists(ctx, folder)) return std::vector<DetectedApp>{};
    return std::vector<DetectedApp>{
        gameApp("stardew-valley", "星露谷物语存档与配置", "Stardew Valley Saves & Config", folder, "daily",
                {"**/cache/**", "**/log/**", "**/*.log"},
                {{"saves", "游戏存档", "Game Saves", "所有农场的存档数据", "Save data for all farms", true, 100, {"Saves"}},
                 {"mods", "模组配置", "Mod Configs", "SMAPI 模组配置文件", "SMAPI mod configuration files", true, 5,
                  {"Mods"}}})};
  }

 protected:
  std::vector<std::string> images() const override { return {"Stardew Valley.exe"}; }
  std::string busyMessage() const override { return "星露谷物语正在运行，跳过本次备份以避免存档不一致"; }
  const char* restoreFormat() const override { return "恢复星露谷物语存档: %s"; }
};

// The Wukong save folder of a Steam installation at one of the fixed
// places, or the empty text. No Steam configuration is read.
std::string findSteamSaveDir(const base::Context& ctx, HostFunctions& host) {
  for (const char* game : {"C:\\Program Files (x86)\\Steam\\steamapps\\common\\BlackMythWukong",
                           "D:\\Steam\\steamapps\\common\\BlackMythWukong",
                           "E:\\Steam\\steamapps\\common\\BlackMythWukong"}) {
    const std::string saves = host.JoinPath({game, "b1", "Saved", "SaveGames"});
    if (host.Exists(ctx, saves)) return saves;
  }
  const std::string game = gameFolder(host, {"%USERPROFILE%", ".steam", "steam", "steamapps", "common", "BlackMythWukong"});
  const std::string saves = host.JoinPath({game, "b1", "Saved", "SaveGames"});
  if (host.Exists(ctx, saves)) return saves;
  return "";
}

class wukongPlugin final : public gamePlugin {
 public:
  PluginInfo Info() override {
    return builtinInfo("wukong", "黑神话：悟空", "Black Myth: Wukong", "备份黑神话：悟空的存档和设置",
                       "Back up Black Myth: Wukong saves and settings", "", "game", windowsOnly());
  }
  base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions& host) override {
    std::vector<DetectedApp> apps;
    const std::string saves = gameFolder(host, {"%USERPROFILE%", "Documents", "BlackMythWukong"});
    if (host.Exists(ctx, saves)) {
      apps.push_back(gameApp("wukong", "黑神话：悟空 存档", "Black Myth: Wukong Saves", saves, "daily", {},
                             {{"saves", "游戏存档", "Game Saves", "游戏进度存档", "Game progress saves", true, 100, {}}}));
    }
    const std::string config = gameFolder(host, {"%LOCALAPPDATA%", "BlackMythWukong"});
    if (host.Exists(ctx, config)) {
      apps.push_back(gameApp("wukong", "黑神话：悟空 配置", "Black Myth: Wukong Config", config, "weekly",
                             {"**/cache/**", "**/logs/**"},
                             {{"config", "游戏配置", "Game Config", "画面设置等配置文件",
                               "Graphics settings and other config files", true, 5, {}}}));
    }
    if (const std::string steam = findSteamSaveDir(ctx, host); !steam.empty()) {
      DetectedApp a = gameApp("wukong", "黑神话：悟空 Steam 存档", "Black Myth: Wukong Steam Saves", steam, "daily", {},
                              {{"saves", "游戏存档", "Game Saves", "Steam 版游戏进度存档",
                                "Steam version game progress saves", true, 100, {}}});
      a.Metadata = {{"source", "steam"}};
      apps.push_back(std::move(a));
    }
    return apps;
  }

 protected:
  std::vector<std::string> images() const override { return {"b1.exe"}; }
  std::string busyMessage() const override { return "黑神话悟空正在运行，跳过本次备份以避免存档不一致"; }
  const char* restoreFormat() const override { return "恢复黑神话悟空存档: %s"; }
};

}  // namespace

std::shared_ptr<Plugin> NewMinecraftPlugin() { return std::make_shared<minecraftPlugin>(); }
std::shared_ptr<Plugin> NewGTAVPlugin() { return std::make_shared<gtavPlugin>(); }
std::shared_ptr<Plugin> NewStardewPlugin() { return std::make_shared<stardewPlugin>(); }
std::shared_ptr<Plugin> NewWukongPlugin() { return std::make_shared<wukongPlugin>(); }

}  // namespace tarnel::plugin::builtins
