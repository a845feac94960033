#include "windows/runner/engine/public/url_launcher_plugin.h"

#include <QDesktopServices>
#include <QString>
#include <memory>
#include <utility>

#include "windows/runner/engine/plugins/url_launcher.h"
#include "windows/runner/engine/public/method_channel.h"

namespace kivovpn::engine {
namespace {

class UrlLauncherPlugin final : public Plugin {
 public:
  explicit UrlLauncherPlugin(BinaryMessenger& messenger)
      : channel_(kUrlLauncherChannelName, messenger) {
    channel_.SetMethodCallHandler(
        [](const codec::MethodCall& call, std::unique_ptr<MethodResult> result) {
          if (call.method != "launch") {
            result->NotImplemented();
            return;
          }
          const codec::TypedValueMap* map = call.arguments.AsMap();
          const codec::TypedValue* url = map ? codec::Find(*map, "url") : nullptr;
          const std::string* text = url ? url->AsString() : nullptr;
          const std::optional<QUrl> launchable = text ? LaunchableUrl(*text) : std::nullopt;
          if (!launchable) {
            result->Error("invalid_argument", "Only http and https addresses are opened.");
            return;
          }
          result->Success(codec::TypedValue(QDesktopServices::openUrl(*launchable)));
        });
  }
  ~UrlLauncherPlugin() override { channel_.SetMethodCallHandler(nullptr); }

 private:
  MethodChannel channel_;
};

}  // namespace

std::optional<QUrl> LaunchableUrl(std::string_view text) {
  if (text.empty() || text.size() > kMaxLaunchUrlBytes) return std::nullopt;
  const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                 QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
  if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) {
    return std::nullopt;
  }
  return url;
}

void RegisterUrlLauncherPlugin(PluginRegistrar& registrar) {
  registrar.AddPlugin(std::make_unique<UrlLauncherPlugin>(registrar.messenger()));
}

}  // namespace kivovpn::engine
