/*
 * Turns argv into texts that can be handed on, and looks among them for the switch that starts the
 * window hidden.
 */
#include "windows/runner/client/host/command_line_arguments.h"

#include <QStringDecoder>
#include <algorithm>
#include <string_view>

#include "windows/runner/client/host/host_window.h"

namespace kivovpn::client {

std::vector<std::string> ReadCommandLineArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    // A fresh decoder for each argument keeps an error in one from marking the next. A bad
    // argument still takes its place in the list, so later ones keep their positions.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(argv[i]));
    arguments.push_back(decoder.hasError() ? std::string()
                                           : text.left(kMaxArgumentCharacters).toStdString());
  }
  return arguments;
}

bool StartsHidden(const std::vector<std::string>& arguments, bool tray_available) {
  return tray_available &&
         std::find(arguments.begin(), arguments.end(), kMinimizedArgument) != arguments.end();
}

}  // namespace kivovpn::client
