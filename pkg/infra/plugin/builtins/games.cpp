// The game-save plugins: Minecraft (Java and Bedrock editions), GTA V
// single-player profiles, Stardew Valley and Black Myth: Wukong (with a
// look at common Steam folders). Each offers the save folder as a whole,
// less its caches and logs, and refuses a backup while the game runs.
#include <functional>

#include "pkg/base/format.h"
#include "pkg/infra/plugin/builtins/builtins.h"
#include "pkg/infra/plugin/builtins/builtins_internal.h"

namespace tarnel::plugin::builtins {

namespace {

// Puts the arguments into a category. Without paths the category names no subfolder of its own, as
// with the settings categories below. Paths given are relative to the app's folder.
BackupCategory gameCategory(const char* id, const char* name, const char* nameEn, const char* description,
                            const char* descriptionEn, bool on, int64_t mb, std::vector<std::string> paths = {}) {
  return BackupCategory{.ID = id,
                        .Name = name,
                        .NameEn = nameEn,
                        .Description = description,
                        .DescriptionEn = descriptionEn,
                        .DefaultOn = on,
                        .EstimatedMB = mb,
                        .Paths = std::move(paths)};
}

// The save category shared by the detectors, with a fixed id and on by default. Only the
// description, the size estimate and the paths differ between games.
BackupCategory gameSaves(const char* description, const char* descriptionEn, int64_t mb,
                         std::vector<std::string> paths = {}) {
  return gameCategory("saves", "游戏存档", "Game Saves", description, descriptionEn, true, mb, std::move(paths));
}

// Off by default. The path is a parameter because the two Minecraft editions name the folder
// differently, "resourcepacks" and "resource_packs", while the category id stays the same for
// both.
BackupCategory gameResourcePacks(const char* path) {
  return gameCategory("resourcepacks", "资源包", "Resource Packs", "自定义资源包", "Custom resource packs", false, 100,
                      {path});
}

// A game app: one folder, backed up whole less the exclude patterns.
DetectedApp gameApp(const std::string& pluginID, const std::string& name, const std::string& nameEn,
                    const std::string& folder, const std::string& schedule, std::vector<std::string> excludes,
                    std::vector<BackupCategory> cats) {
  // The folder serves as both InstallPath and the only ConfigPaths entry. RootPath and Metadata
  // are left at their defaults, so a detector that needs them sets them on the returned app.
  DetectedApp a;
  a.PluginID = pluginID;
  a.Name = name;
  a.NameEn = nameEn;
  a.InstallPath = folder;
  a.ConfigPaths = {folder};
  a.ExcludePatterns = std::move(excludes);
  a.Categories = std::move(cats);
  a.ScheduleHint = schedule;
  return a;
}

// The folder of the joined elements as the host resolves it.
std::string gameFolder(HostFunctions& host, const std::vector<std::string>& elems) {
  // Joins first and resolves afterwards, so an element such as "%APPDATA%" may stand in the list
  // as it is. The detectors pass the result straight to Exists.
  return host.ResolveEnvPath(host.JoinPath(elems));
}

using gameDetect = std::function<std::vector<DetectedApp>(const base::Context&, HostFunctions&)>;

// What tells the four game plugins apart.
struct gameSpec {
  // The factories at the end fill this struct by position. busyMessage and restoreFormat are
  // neighbours of the same type, so swapping them would still compile and put the wrong text in
  // the log.
  PluginInfo info;
  // Image names of the running game, asked in order.
  std::vector<std::string> images;
  // The refusal while the game runs.
  std::string busyMessage;
  // The restore log line, with the app name for %s.
  std::string restoreFormat;
  // A free function that returns a plain list, so a detector has no way to report an error; a game
  // that is not found is simply absent.
  gameDetect detect;
};

// One class serves all four games. Everything that differs comes from the gameSpec, so a new game
// needs a detector and a factory but no new class.
class gamePlugin final : public Plugin {
 public:
  explicit gamePlugin(gameSpec spec) : spec_(std::move(spec)) {}

  PluginInfo Info() override { return spec_.info; }

  base::Result<std::vector<DetectedApp>> Detect(const base::Context& ctx, HostFunctions& host) override {
    return spec_.detect(ctx, host);
  }

  // A running game is a normal answer, not a failure: the result is successful with Proceed false
  // and the reason in Message. Saves may change while the game runs, and a copy taken then could
  // mix old and new files.
  base::Result<BackupDecision> BeforeBackup(const base::Context& ctx, HostFunctions& host,
                                            const DetectedApp&) override {
    for (const auto& img : spec_.images) {
      // The first image found ends the search. A spec with no images would always let the backup
      // proceed.
      if (host.IsProcessRunning(ctx, img)) return BackupDecision{.Proceed = false, .Message = spec_.busyMessage};
    }
    return BackupDecision{.Proceed = true};
  }

  base::Status AfterBackup(const base::Context&, HostFunctions&, const DetectedApp&, const BackupResult&) override {
    return base::OkStatus();
  }

  // Only writes the log line; the options are not used and no file is touched here.
  base::Status Restore(const base::Context&, HostFunctions& host, const DetectedApp& app,
                       const RestoreOptions&) override {
    // The format gets exactly one argument, so each restoreFormat needs one %s and no other
    // placeholder.
    host.Log("info", base::Format(spec_.restoreFormat, app.Name));
    return base::OkStatus();
  }

 private:
  // Set once in the constructor and const from then on, so the methods can read it without any
  // order of calls between them.
  const gameSpec spec_;
};

// The two editions are looked for independently, so the result holds none, one or both, with Java
// first. Both apps carry the id "minecraft" and differ in name and folder.
std::vector<DetectedApp> minecraftDetect(const base::Context& ctx, HostFunctions& host) {
  std::vector<DetectedApp> apps;
  const std::string java = gameFolder(host, {"%APPDATA%", ".minecraft"});
  if (host.Exists(ctx, java)) {
    // The patterns drop logs, caches and the game files that the launcher can download again.
    // Worlds, mods and their settings are listed as categories with paths below .minecraft.
    apps.push_back(gameApp(
        "minecraft", "Minecraft Java 版", "Minecraft Java Edition", java, "daily",
        {"**/assets/**", "**/libraries/**", "**/versions/**", "**/logs/**", "**/crash-reports/**", "**/texturepacks/**",
         "**/webcache/**", "**/natives/**", "launcher_profiles.json", "launcher_settings.json"},
        {gameSaves("所有世界的存档数据", "Save data for all worlds", 500, {"saves"}),
         gameCategory("mods", "模组", "Mods", "已安装的模组文件", "Installed mod files", true, 200, {"mods"}),
         gameCategory("modconfig", "模组配置", "Mod Configs", "模组配置文件", "Mod configuration files", true, 5,
                      {"config"}),
         gameCategory("options", "游戏设置", "Game Settings", "options.txt 及其他设置文件",
                      "options.txt and other settings files", true, 1),
         gameResourcePacks("resourcepacks"),
         gameCategory("shaderpacks", "光影包", "Shader Packs", "光影模组使用的光影包", "Shader packs for shader mods",
                      false, 50, {"shaderpacks"})}));
  }
  // The store edition keeps its data under its package name, so this folder name must match
  // exactly. Its subfolders also use other names than the Java edition, such as "minecraftWorlds"
  // for "saves".
  const std::string bedrock = gameFolder(host, {"%LOCALAPPDATA%", "Packages", "Microsoft.MinecraftUWP_8wekyb3d8bbwe",
                                                "LocalState", "games", "com.mojang"});
  if (host.Exists(ctx, bedrock)) {
    apps.push_back(gameApp("minecraft", "Minecraft 基岩版", "Minecraft Bedrock Edition", bedrock, "daily",
                           {"**/cache/**"},
                           {gameSaves("所有世界的存档数据", "Save data for all worlds", 500, {"minecraftWorlds"}),
                            gameResourcePacks("resource_packs"),
                            gameCategory("behaviorpacks", "行为包", "Behavior Packs", "自定义行为包",
                                         "Custom behavior packs", false, 50, {"behavior_packs"})}));
  }
  return apps;
}

std::vector<DetectedApp> gtavDetect(const base::Context& ctx, HostFunctions& host) {
  const std::string profiles = gameFolder(host, {"%USERPROFILE%", "Documents", "Rockstar Games", "GTA V", "Profiles"});
  // The test looks deeper than the folder that is offered. A "Rockstar Games" folder left by some
  // other title, without GTA V profiles, gives no app.
  if (!host.Exists(ctx, profiles)) return {};
  // The app is the parent of the game's folder; the category path is
  // relative to it.
  const std::string folder = gameFolder(host, {"%USERPROFILE%", "Documents", "Rockstar Games"});
  // Starting one level higher is also what lets the "Social Club" patterns match a folder beside
  // "GTA V". The path "GTA V/Profiles" joined to the app's folder gives back the folder tested
  // above.
  return {gameApp("gtav", "GTA V 存档与设置", "GTA V Saves & Settings", folder, "daily",
                  {"**/Social Club/**/cache/**", "**/Social Club/**/tmp/**"},
                  {gameCategory("story_saves", "单人存档", "Single-player Saves", "GTA V 单人游戏进度",
                                "GTA V single-player game progress", true, 50, {"GTA V/Profiles"}),
                   gameCategory("settings", "游戏设置", "Game Settings", "画面、操作等设置文件",
                                "Graphics, controls and other settings files", true, 1)})};
}

// One folder holds both saves and mods, so a single test decides and there is at most one app.
std::vector<DetectedApp> stardewDetect(const base::Context& ctx, HostFunctions& host) {
  const std::string folder = gameFolder(host, {"%APPDATA%", "StardewValley"});
  if (!host.Exists(ctx, folder)) return {};
  return {gameApp("stardew-valley", "星露谷物语存档与配置", "Stardew Valley Saves & Config", folder, "daily",
                  {"**/cache/**", "**/log/**", "**/*.log"},
                  {gameSaves("所有农场的存档数据", "Save data for all farms", 100, {"Saves"}),
                   gameCategory("mods", "模组配置", "Mod Configs", "SMAPI 模组配置文件",
                                "SMAPI mod configuration files", true, 5, {"Mods"})})};
}

// The Wukong save folder of a Steam installation at one of the fixed
// places, or the empty text. No Steam configuration is read. The Windows
// drive paths are not absolute here, so the host never finds them.
std::string findSteamSaveDir(const base::Context& ctx, HostFunctions& host) {
  // Places are tried in the order listed and the first that has a save folder wins; saves in a
  // second installation are not reported.
  for (const char* game :
       {"C:\\Program Files (x86)\\Steam\\steamapps\\common\\BlackMythWukong",
        "D:\\Steam\\steamapps\\common\\BlackMythWukong", "E:\\Steam\\steamapps\\common\\BlackMythWukong"}) {
    // No variable occurs in these paths, so they are joined without being resolved.
    const std::string saves = host.JoinPath({game, "b1", "Saved", "SaveGames"});
    if (host.Exists(ctx, saves)) return saves;
  }
  // The last place tried is the Steam folder in the user's home. The variable is resolved here,
  // before the save folder is added to the result.
  const std::string game =
      gameFolder(host, {"%USERPROFILE%", ".steam", "steam", "steamapps", "common", "BlackMythWukong"});
  const std::string saves = host.JoinPath({game, "b1", "Saved", "SaveGames"});
  if (host.Exists(ctx, saves)) return saves;
  return "";
}

// Up to three apps with the same id, each tested separately: the documents folder, the local
// settings and a Steam save folder. Finding one does not stop the search for the others.
std::vector<DetectedApp> wukongDetect(const base::Context& ctx, HostFunctions& host) {
  std::vector<DetectedApp> apps;
  const std::string saves = gameFolder(host, {"%USERPROFILE%", "Documents", "BlackMythWukong"});
  if (host.Exists(ctx, saves)) {
    apps.push_back(gameApp("wukong", "黑神话：悟空 存档", "Black Myth: Wukong Saves", saves, "daily", {},
                           {gameSaves("游戏进度存档", "Game progress saves", 100)}));
  }
  const std::string config = gameFolder(host, {"%LOCALAPPDATA%", "BlackMythWukong"});
  if (host.Exists(ctx, config)) {
    // Settings get a weekly hint, where both save apps get a daily one.
    apps.push_back(gameApp("wukong", "黑神话：悟空 配置", "Black Myth: Wukong Config", config, "weekly",
                           {"**/cache/**", "**/logs/**"},
                           {gameCategory("config", "游戏配置", "Game Config", "画面设置等配置文件",
                                         "Graphics settings and other config files", true, 5)}));
  }
  // Empty text is how findSteamSaveDir says that nothing was found.
  if (const std::string steam = findSteamSaveDir(ctx, host); !steam.empty()) {
    DetectedApp a = gameApp("wukong", "黑神话：悟空 Steam 存档", "Black Myth: Wukong Steam Saves", steam, "daily", {},
                            {gameSaves("Steam 版游戏进度存档", "Steam version game progress saves", 100)});
    // gameApp takes no metadata, so the app is held in a variable and marked here before it is
    // moved into the list.
    a.Metadata = {{"source", "steam"}};
    apps.push_back(std::move(a));
  }
  return apps;
}

}  // namespace

// The id appears again in minecraftDetect, where the apps are built; change both together. The
// same holds for the other three factories and their detectors.
std::shared_ptr<Plugin> NewMinecraftPlugin() {
  // The Java edition runs inside the Java runtime, which is why javaw.exe is asked for as well as
  // the game's own name.
  return std::make_shared<gamePlugin>(
      gameSpec{builtinInfo("minecraft", "Minecraft", "Minecraft", "备份 Minecraft 存档、模组和配置",
                           "Back up Minecraft saves, mods and configs", "", "game", allPlatforms()),
               {"javaw.exe", "Minecraft.exe"},
               "Minecraft 正在运行，跳过本次备份以避免存档不一致",
               "恢复 Minecraft 配置: %s",
               minecraftDetect});
}

// Offered on Windows only, unlike Minecraft and Stardew Valley. Two images are checked, so either
// one running is enough to refuse the backup.
std::shared_ptr<Plugin> NewGTAVPlugin() {
  return std::make_shared<gamePlugin>(
      gameSpec{builtinInfo("gtav", "GTA V", "GTA V", "备份 GTA V 单人存档和设置",
                           "Back up GTA V single-player saves and settings", "", "game", windowsOnly()),
               {"GTA5.exe", "PlayGTAV.exe"},
               "GTA V 正在运行，跳过本次备份以避免存档不一致",
               "恢复 GTA V 存档: %s",
               gtavDetect});
}

// Creates a new plugin on each call; the instances share nothing.
std::shared_ptr<Plugin> NewStardewPlugin() {
  return std::make_shared<gamePlugin>(
      gameSpec{builtinInfo("stardew-valley", "星露谷物语", "Stardew Valley", "备份星露谷物语存档和模组配置",
                           "Back up Stardew Valley saves and mod configs", "", "game", allPlatforms()),
               {"Stardew Valley.exe"},
               "星露谷物语正在运行，跳过本次备份以避免存档不一致",
               "恢复星露谷物语存档: %s",
               stardewDetect});
}

// All of this game's apps share the one running check, so a running game holds back the settings
// app too, not just the saves.
std::shared_ptr<Plugin> NewWukongPlugin() {
  return std::make_shared<gamePlugin>(
      gameSpec{builtinInfo("wukong", "黑神话：悟空", "Black Myth: Wukong", "备份黑神话：悟空的存档和设置",
                           "Back up Black Myth: Wukong saves and settings", "", "game", windowsOnly()),
               {"b1.exe"},
               "黑神话悟空正在运行，跳过本次备份以避免存档不一致",
               "恢复黑神话悟空存档: %s",
               wukongDetect});
}

}  // namespace tarnel::plugin::builtins
