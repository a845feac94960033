/*
 * Builds the QML engine and root item, starts the application module in them and serves the host
 * window's requests. Create loads the module first and only queues StartApplication, so the entry
 * point runs after Create has returned. Host and module each use their own end of one messenger
 * pair. Queued work is bound to receiver_, whose destruction cancels it.
 */
#include "windows/runner/engine/quick_engine.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLibrary>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QUrl>
#include <filesystem>
#include <system_error>
#include <utility>

namespace kivovpn::engine {
namespace {

QString ToQString(const std::filesystem::path& path) {
  return QString::fromStdString(path.string());
}

// The module comes from the verified program folder: only an absolute path naming a regular
// file is loaded, never a symbolic link that may lead out of that folder, and never a search.
KivoVpnAppMainFunction LoadEntryPoint(const std::filesystem::path& module_path) {
  std::error_code error;
  // symlink_status does not follow a link, so a link reports its own type and is refused. A
  // missing file reports a type other than regular, so the error code need not be read.
  if (!module_path.is_absolute() || std::filesystem::symlink_status(module_path, error).type() !=
                                        std::filesystem::file_type::regular) {
    qWarning("application module %s: not an absolute path to a regular file", module_path.c_str());
    return nullptr;
  }
  QLibrary library(ToQString(module_path));
  if (!library.load()) {
    qWarning("application module %s: %s", module_path.c_str(),
             qUtf8Printable(library.errorString()));
    return nullptr;
  }
  // Never unloaded (the QLibrary object going away leaves it loaded).
  auto entry = reinterpret_cast<KivoVpnAppMainFunction>(library.resolve(kAppModuleEntryPoint));
  if (!entry) qWarning("application module %s: no entry point", module_path.c_str());
  return entry;
}

}  // namespace

std::unique_ptr<QuickEngine> QuickEngine::Create(int width, int height,
                                                 const EngineProject& project) {
  // The cast gives null both without an application object and with one that is not a
  // QApplication.
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!application || QThread::currentThread() != application->thread()) {
    qWarning("the UI engine needs a QApplication and its thread");
    return nullptr;
  }
  const KivoVpnAppMainFunction entry_point = LoadEntryPoint(project.app_module_path);
  if (!entry_point) return nullptr;

  std::unique_ptr<QuickEngine> engine(new QuickEngine(entry_point, project.entry_arguments));
  engine->qml_engine_ = std::make_unique<QQmlEngine>();
  const QString assets = ToQString(project.assets_path);
  // The trailing slash makes the folder itself the base: "main.qml" resolves to
  // data/assets/main.qml, while without it the last segment would be replaced, giving
  // data/main.qml.
  engine->qml_engine_->setBaseUrl(QUrl::fromLocalFile(assets + QLatin1Char('/')));
  engine->qml_engine_->addImportPath(assets);
  engine->root_ = std::make_unique<QQuickItem>();
  // An item made in C++ has no QML context until one is set.
  QQmlEngine::setContextForObject(engine->root_.get(), engine->qml_engine_->rootContext());
  engine->root_->setSize(QSizeF(width, height));
  // A view put into a window afterwards draws what was asked of it before.
  QObject::connect(engine->root_.get(), &QQuickItem::windowChanged, engine->receiver_.get(),
                   [](QQuickWindow* window) {
                     if (window) window->update();
                   });
  // The host registers its plug-ins and channels before control returns to the event loop.
  QMetaObject::invokeMethod(
      engine->receiver_.get(), [raw = engine.get()] { raw->StartApplication(); },
      Qt::QueuedConnection);
  return engine;
}

QuickEngine::QuickEngine(KivoVpnAppMainFunction entry_point, std::vector<std::string> arguments)
    : entry_point_(entry_point),
      arguments_(std::move(arguments)),
      receiver_(std::make_unique<QObject>()) {}

QuickEngine::~QuickEngine() {
  // Deleting the receiver drops its queued calls and connections. It is reset here because the
  // loop below runs before the members' own destruction, and would otherwise come first.
  receiver_.reset();
  // The plug-ins registered last go first.
  while (!registrars_.empty()) registrars_.pop_back();
}

// The strings belong to arguments_, but the pointer array and the context are locals that end with
// this call. Without arguments the count is 0 and the array pointer must not be read.
void QuickEngine::StartApplication() {
  std::vector<const char*> arguments;
  arguments.reserve(arguments_.size());
  for (const std::string& argument : arguments_) arguments.push_back(argument.c_str());
  const KivoVpnAppContext context{
      .abi_version = kAppModuleAbiVersion,
      .messenger = &messenger_.app(),
      .qml_engine = qml_engine_.get(),
      .root_item = root_.get(),
      .arguments = arguments.data(),
      .argument_count = arguments.size(),
  };
  entry_point_(&context);
}

PluginRegistrar* QuickEngine::GetRegistrarForPlugin(std::string_view plugin_name) {
  for (const auto& registrar : registrars_) {
    if (registrar->name() == plugin_name) return registrar.get();
  }
  // Each registrar has its own heap object, so pointers returned earlier stay valid when the
  // vector grows.
  registrars_.push_back(
      std::make_unique<PluginRegistrar>(std::string(plugin_name), messenger_.host()));
  return registrars_.back().get();
}

void QuickEngine::ReloadSystemFonts() {
  QGuiApplication::setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  ScheduleFrame();
}

void QuickEngine::SetNextFrameCallback(std::function<void()> callback) {
  QObject::disconnect(frame_connection_);
  next_frame_callback_ = std::move(callback);
  // Disconnecting does not withdraw a call that is already queued, so each request gets a number.
  // If A is set as 1 and B as 2 before the loop turns, the call queued for 1 no longer matches and
  // returns, and the call for 2 runs B.
  const uint64_t generation = ++frame_generation_;
  const auto run = [this, generation] { RunFrameCallback(generation); };
  QQuickWindow* window = root_->window();
  if (window && window->isExposed()) {
    // Emitted on the render thread with the threaded render loop: queued to the UI thread.
    frame_connection_ = QObject::connect(window, &QQuickWindow::frameSwapped, receiver_.get(), run,
                                         Qt::QueuedConnection);
  } else {
    // Calls posted to the same receiver run in order, so this one follows a StartApplication that
    // is still queued.
    QMetaObject::invokeMethod(receiver_.get(), run, Qt::QueuedConnection);
  }
}

void QuickEngine::RunFrameCallback(uint64_t generation) {
  // Two frames may be swapped before the first queued call runs. The second call then has the
  // right number but finds the callback empty.
  if (generation != frame_generation_ || !next_frame_callback_) return;
  QObject::disconnect(frame_connection_);
  // Moved to a local first, so the callback may call SetNextFrameCallback itself without
  // destroying the function that is running or losing the new request.
  const std::function<void()> callback = std::move(next_frame_callback_);
  // A moved-from std::function has an unspecified state, so it is emptied explicitly for the check
  // above.
  next_frame_callback_ = nullptr;
  callback();
}

void QuickEngine::ScheduleFrame() {
  // Without a window nothing is requested here; the windowChanged handler set in Create asks for
  // the frame once there is one.
  if (QQuickWindow* window = root_->window()) window->update();
}

bool QuickEngine::HandleTopLevelWindowEvent(QEvent* event) {
  // Registrars are asked in the order they were made, and those after the first that consumes the
  // event do not see it.
  for (const auto& registrar : registrars_) {
    if (registrar->OfferTopLevelEvent(event)) return true;
  }
  return false;
}

}  // namespace kivovpn::engine
