/*
 * Turns the four protection switches into one line of stored text and back. Reading splits the
 * text at its bars, lets the first part choose the layout, checks every remaining part, and only
 * then maps the values by position.
 */
#include "app/model/security_settings.h"

#include <vector>

namespace kivovpn::app {
namespace {

constexpr std::string_view kCurrentPrefix = "v3|";

std::vector<std::string_view> SplitParts(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t bar = text.find('|', start);
    // A missing bar gives a count of npos, which substr clamps to the end. Thus "v3|1|" gives
    // "v3", "1" and an empty part, and empty text still gives one part, which makes parts[0] valid
    // in TryParse.
    parts.push_back(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) return parts;
    start = bar + 1;
  }
}

std::optional<bool> ParseSwitch(std::string_view part) {
  if (part == "1") return true;
  if (part == "0") return false;
  return std::nullopt;
}

const char* SwitchText(bool on) { return on ? "1" : "0"; }

}  // namespace

std::string SecuritySettings::ToStorageValue() const {
  std::string text(kCurrentPrefix);
  text += SwitchText(kill_switch);
  text += '|';
  text += SwitchText(dns_protection);
  text += '|';
  text += SwitchText(web_rtc_protection);
  text += '|';
  text += SwitchText(automatic_reconnect);
  return text;
}

std::optional<SecuritySettings> SecuritySettings::TryParse(std::string_view text) {
  const std::vector<std::string_view> parts = SplitParts(text);
  // v2 carried a fifth switch that is no longer used; v1 had neither it nor WebRTC protection,
  // which is on for settings from that time. Every value is read, the dropped one too.
  size_t expected_parts = 0;
  if (parts[0] == "v3" || parts[0] == "v1") {
    expected_parts = 5;
  } else if (parts[0] == "v2") {
    expected_parts = 6;
  }
  if (expected_parts == 0 || parts.size() != expected_parts) return std::nullopt;

  std::vector<bool> values;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::optional<bool> value = ParseSwitch(parts[i]);
    if (!value) return std::nullopt;
    values.push_back(*value);
  }
  if (parts[0] == "v3") return SecuritySettings{values[0], values[1], values[2], values[3]};
  // The third v2 value is skipped: "v2|1|0|1|1|0" gives on, off, on, off.
  if (parts[0] == "v2") return SecuritySettings{values[0], values[1], values[3], values[4]};
  return SecuritySettings{values[0], values[1], true, values[3]};
}

// Only the prefix is looked at, so "v3|x" passes here although TryParse refuses it.
bool IsCurrentSecuritySettingsForm(std::string_view text) { return text.starts_with(kCurrentPrefix); }

}  // namespace kivovpn::app
