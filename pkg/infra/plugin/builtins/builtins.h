// The builtin application plugins: user folders and disks, browser
// profiles, four game-save plugins, KeePass, the MetaTrader terminals and
// the SSH and Git settings. Each looks for its application's data on this
// machine only through the host functions it is handed (the disk plugin
// also asks the operating system for the home folder, the host name and
// the drive roots), holds no state and may be called from any number of
// tasks at once.
#pragma once

#include <memory>
#include <string>

#include "pkg/domain/plugin/plugin.h"

namespace tarnel::plugin::builtins {

// One MetaTrader generation: id, display name, the terminal's program
// folder (MQL4, MQL5) and the running terminal's image name.
std::shared_ptr<Plugin> NewMTPlugin(std::string id, std::string name, std::string mqlDir, std::string exeName);
std::shared_ptr<Plugin> NewSSHGitPlugin();
std::shared_ptr<Plugin> NewMinecraftPlugin();
std::shared_ptr<Plugin> NewGTAVPlugin();
std::shared_ptr<Plugin> NewStardewPlugin();
std::shared_ptr<Plugin> NewWukongPlugin();
std::shared_ptr<Plugin> NewBrowserPlugin();
std::shared_ptr<Plugin> NewKeePassPlugin();
std::shared_ptr<Plugin> NewDiskPlugin();

}  // namespace tarnel::plugin::builtins
