/*
 * Answers "launch" calls on the URL launcher's channel by handing a checked address to the host's
 * launch function. RegisterUrlLauncherPlugin gives the plug-in to the registrar, and its
 * constructor sets the handler. The command gets the parsed address written out again by QUrl, not
 * the caller's text.
 */
#include "windows/runner/engine/public/url_launcher_plugin.h"

#include <QString>
#include <memory>
#include <utility>

#include "windows/runner/engine/plugins/url_launcher.h"
#include "windows/runner/engine/public/method_channel.h"

namespace kivovpn::engine {
namespace {

class UrlLauncherPlugin final : public Plugin {
 public:
  UrlLauncherPlugin(BinaryMessenger& messenger, ProgramLaunch launch)
      : channel_(kUrlLauncherChannelName, messenger), launch_(std::move(launch)) {
    channel_.SetMethodCallHandler(
        [this](const codec::MethodCall& call, std::unique_ptr<MethodResult> result) {
          if (call.method != "launch") {
            result->NotImplemented();
            return;
          }
          const codec::TypedValueMap* map = call.arguments.AsMap();
          // A missing map, a missing "url" and a value that is not a string each end as a null
          // text, so they get the same error as a refused address.
          const codec::TypedValue* url = map ? codec::Find(*map, "url") : nullptr;
          const std::string* text = url ? url->AsString() : nullptr;
          const std::optional<QUrl> launchable = text ? LaunchableUrl(*text) : std::nullopt;
          if (!launchable) {
            result->Error("invalid_argument", "Only http and https addresses are opened.");
            return;
          }
          const std::string checked = launchable->toString(QUrl::FullyEncoded).toStdString();
          // An empty launch function stops the && before the call, so the reply is a success
          // holding false, not an error.
          result->Success(codec::TypedValue(launch_ && launch_(OpenUrlCommand(checked))));
        });
  }
  ~UrlLauncherPlugin() override { channel_.SetMethodCallHandler(nullptr); }

 private:
  MethodChannel channel_;
  ProgramLaunch launch_;
};

}  // namespace

std::optional<QUrl> LaunchableUrl(std::string_view text) {
  // Counted in UTF-8 bytes before the conversion: 8192 pass, 8193 are refused.
  if (text.empty() || text.size() > kMaxLaunchUrlBytes) return std::nullopt;
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                 QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
  if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) {
    return std::nullopt;
  }
  return url;
}

std::vector<std::string> OpenUrlCommand(std::string_view checked_url) {
  return {kUrlOpenerProgram, std::string(checked_url)};
}

void RegisterUrlLauncherPlugin(PluginRegistrar& registrar, ProgramLaunch launch) {
  registrar.AddPlugin(
      std::make_unique<UrlLauncherPlugin>(registrar.messenger(), std::move(launch)));
}

}  // namespace kivovpn::engine
