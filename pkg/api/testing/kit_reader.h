// A small HTML reader for the emergency kit tests: it reads the page's
// tables as the kit-restore dialog does (cells with their classes, their
// text with entities decoded, and the text of their bold element), so the
// tests check the page through its format, not through string search.
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace tarnel::api::testing {

struct KitCell {
  bool header = false;
  std::string cls;  // the class attribute
  int colspan = 1;
  std::string text;       // all text, entities decoded, trimmed
  std::string bold;       // the text of the first <b>, trimmed
  std::string muted;      // the text of the first element of class "muted"
  bool holdsEnc = false;  // an element of class "enc" inside
};
using KitRow = std::vector<KitCell>;
using KitTable = std::vector<KitRow>;

struct KitPage {
  std::string lang;  // the html element's lang
  std::vector<KitTable> tables;
  // The key rows and the failed rows, as the restore dialog reads them.
  struct Key {
    std::string path, salt, data, hash;
  };
  std::vector<Key> keys;
  std::vector<std::string> failedPaths;
  struct Repo {
    std::string path, typeLabel, location;
    bool encrypted = false;
  };
  std::vector<Repo> repos;
};

namespace kitreader {

inline std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string::npos) {
      out += s[i];
      continue;
    }
    std::string ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp")
      out += '&';
    else if (ent == "lt")
      out += '<';
    else if (ent == "gt")
      out += '>';
    else if (ent == "quot")
      out += '"';
    else if (!ent.empty() && ent[0] == '#')
      out += static_cast<char>(std::stoi(ent.substr(1)));
    else
      out += "&" + ent + ";";
    i = semi;
  }
  return out;
}

inline std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  return s.substr(b);
}

inline std::string Attr(const std::string& tag, const std::string& name) {
  size_t p = tag.find(" " + name + "=\"");
  if (p == std::string::npos) return "";
  p += name.size() + 3;
  size_t e = tag.find('"', p);
  return e == std::string::npos ? "" : Decode(tag.substr(p, e - p));
}

inline bool HasClass(const std::string& cls, const std::string& want) {
  std::string padded = " " + cls + " ";
  return padded.find(" " + want + " ") != std::string::npos;
}

inline bool IsHex(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace kitreader

// Reads the page: tag by tag, keeping the open table, row and cell.
inline KitPage ReadKit(const std::string& html) {
  using namespace kitreader;
  KitPage page;
  KitTable* table = nullptr;
  KitRow* row = nullptr;
  KitCell* cell = nullptr;
  int boldDepth = 0, mutedDepth = 0;
  std::vector<bool> spanMuted;
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] != '<') {
      size_t e = html.find('<', i);
      std::string text = Decode(html.substr(i, e == std::string::npos ? std::string::npos : e - i));
      if (cell) {
        cell->text += text;
        if (boldDepth > 0) cell->bold += text;
        if (mutedDepth > 0) cell->muted += text;
      }
      i = e == std::string::npos ? html.size() : e;
      continue;
    }
    size_t e = html.find('>', i);
    if (e == std::string::npos) break;
    std::string tag = html.substr(i + 1, e - i - 1);
    i = e + 1;
    bool closing = !tag.empty() && tag[0] == '/';
    std::string name = tag.substr(closing ? 1 : 0, tag.find_first_of(" /", closing ? 1 : 0) - (closing ? 1 : 0));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "html" && !closing) page.lang = Attr(tag, "lang");
    if (name == "table") {
      if (!closing) {
        page.tables.emplace_back();
        table = &page.tables.back();
      } else {
        table = nullptr;
      }
      row = nullptr;
      cell = nullptr;
    } else if (name == "tr" && table) {
      if (!closing) {
        table->emplace_back();
        row = &table->back();
      } else {
        row = nullptr;
      }
      cell = nullptr;
    } else if ((name == "td" || name == "th") && row) {
      if (!closing) {
        row->emplace_back();
        cell = &row->back();
        cell->header = name == "th";
        cell->cls = Attr(tag, "class");
        std::string span = Attr(tag, "colspan");
        cell->colspan = span.empty() ? 1 : std::stoi(span);
      } else {
        cell->text = Trim(cell->text);
        cell->bold = Trim(cell->bold);
        cell->muted = Trim(cell->muted);
        cell = nullptr;
      }
    } else if (name == "b" && cell) {
      boldDepth += closing ? -1 : (cell->bold.empty() ? 1 : 0);
      if (boldDepth < 0) boldDepth = 0;
    } else if (name == "span" && cell) {
      if (!closing) {
        std::string cls = Attr(tag, "class");
        if (HasClass(cls, "enc")) cell->holdsEnc = true;
        bool muted = HasClass(cls, "muted") && cell->muted.empty();
        spanMuted.push_back(muted);
        if (muted) ++mutedDepth;
      } else if (!spanMuted.empty()) {
        if (spanMuted.back()) --mutedDepth;
        spanMuted.pop_back();
      }
    }
  }
  // The dialog's rules: a table with "Salt" and "Data" headers holds the
  // keys; another with at least three headers the repositories.
  for (const auto& t : page.tables) {
    if (t.empty()) continue;
    bool salt = false, data = false;
    for (const auto& c : t.front()) {
      salt = salt || (c.header && c.text == "Salt");
      data = data || (c.header && c.text == "Data");
    }
    for (size_t r = 1; r < t.size(); ++r) {
      for (const auto& c : t[r]) {
        if (HasClass(c.cls, "err")) page.failedPaths.push_back(t[r].front().bold);
      }
    }
    if (salt && data) {
      for (size_t r = 1; r < t.size(); ++r) {
        const auto& row2 = t[r];
        if (row2.size() < 4) continue;
        std::string path = row2[0].bold.empty() ? row2[0].text : row2[0].bold;
        if (path.empty() || !IsHex(row2[1].text) || !IsHex(row2[2].text)) continue;
        page.keys.push_back({path, row2[1].text, row2[2].text, row2[3].text});
      }
    } else if (t.front().size() >= 3) {
      for (size_t r = 1; r < t.size(); ++r) {
        const auto& row2 = t[r];
        if (row2.size() < 3) continue;
        page.repos.push_back({row2[0].bold, row2[0].muted, row2[2].text, row2[1].holdsEnc});
      }
    }
  }
  return page;
}

}  // namespace tarnel::api::testing
