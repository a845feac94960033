// The driver's end of the test's socket: JSON lines in, one reply line per command and one line
// per controller notification and trace event out. A command runs as a coroutine of its own, so a
// slow one does not hold the others; its failure becomes its reply.
#pragma once

#include <QByteArray>
#include <QLocalSocket>
#include <QObject>
#include <filesystem>
#include <functional>

#include "app/core/app_controller.h"
#include "app/runtime/channel_client.h"
#include "app/testing/driver/typed_value_json.h"

namespace kivovpn::app::driver {

class DriverSession : public QObject {
  Q_OBJECT

 public:
  // Both outlive the session.
  DriverSession(AppController& controller, ChannelClient& channels, QObject* parent);
  ~DriverSession() override;
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  // Connects to the test's socket; throws when nobody listens there. When the test goes, the
  // program is asked to quit, so it never outlives its test.
  void Connect(const std::filesystem::path& socket);

 private:
  void ReadLines();
  QCoro::Task<> Run(QByteArray line);
  void Write(const Json& line);
  void Quit();

  AppController& controller_;
  ChannelClient& channels_;
  QLocalSocket socket_;
  QByteArray pending_;
  std::function<void()> stop_observing_;
};

}  // namespace kivovpn::app::driver
