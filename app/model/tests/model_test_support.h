// What the model tests share: the checked-in PEM fixtures and a reader's outcome as one text.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "app/runtime/failure.h"

namespace kivovpn::app {

// A fixture file's text: a real certificate made once with openssl, two CA certificates separated
// by a blank line, and a client key block of random bytes in the key's PEM form.
inline std::string FixtureText(const std::string& name) {
  std::ifstream file(std::string(KIVOVPN_APP_MODEL_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// "ok", "TypeError", or the FormatError's exact message.
template <typename F>
std::string OutcomeOf(F read) {
  try {
    read();
    return "ok";
  } catch (const FormatError& error) {
    return error.message();
  } catch (const TypeError&) {
    return "TypeError";
  }
}

}  // namespace kivovpn::app
