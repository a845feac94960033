#include "app/core/tray/tray_controller.h"

#include "app/core/app_controller.h"

namespace kivovpn::app {

TrayController::TrayController(AppController& controller, ChannelClient& channels,
                               std::function<void()> exit_request, QObject* parent)
    : QObject(parent),
      controller_(controller),
      channels_(channels),
      exit_request_(std::move(exit_request)) {}

TrayController::~TrayController() { Dispose(); }

QCoro::Task<> TrayController::Initialize() { co_return; }

void TrayController::Dispose() { available_ = false; }

}  // namespace kivovpn::app
