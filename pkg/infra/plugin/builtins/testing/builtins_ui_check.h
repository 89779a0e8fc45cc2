// A check of a builtin's page texts: exactly the locales "zh-CN" and "en",
// the same keys in both, the expected number of keys, no empty text, and
// every key that the navigation and the sections name. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pkg/domain/plugin/plugin.h"

namespace tarnel::plugin::builtins::testing {

inline std::set<std::string> UINamedKeys(const PluginUI& ui) {
  std::set<std::string> out;
  auto add = [&out](const std::string& k) {
    if (!k.empty()) out.insert(k);
  };
  for (const auto& n : ui.Nav) add(n.LabelKey);
  for (const auto& [page, sections] : ui.Sections) {
    for (const auto& s : sections) {
      add(s.TitleKey);
      add(s.SubtitleKey);
      for (const auto& i : s.Items) {
        add(i.TitleKey);
        add(i.DescKey);
      }
    }
  }
  return out;
}

inline void ExpectLocalesComplete(const PluginUI& ui, size_t keys) {
  ASSERT_EQ(ui.I18n.size(), 2u);
  ASSERT_EQ(ui.I18n.count("zh-CN"), 1u);
  ASSERT_EQ(ui.I18n.count("en"), 1u);
  const StringMap& zh = ui.I18n.at("zh-CN");
  const StringMap& en = ui.I18n.at("en");
  EXPECT_EQ(zh.size(), keys);
  EXPECT_EQ(en.size(), keys);
  std::set<std::string> zhKeys, enKeys;
  for (const auto& [k, v] : zh) {
    zhKeys.insert(k);
    EXPECT_FALSE(v.empty()) << "zh-CN " << k;
  }
  for (const auto& [k, v] : en) {
    enKeys.insert(k);
    EXPECT_FALSE(v.empty()) << "en " << k;
  }
  EXPECT_EQ(zhKeys, enKeys);
  for (const auto& k : UINamedKeys(ui)) EXPECT_EQ(zh.count(k), 1u) << "named but missing: " << k;
}

}  // namespace tarnel::plugin::builtins::testing
