// The account service's receipt for an uploaded diagnostic report, read from its reply.
#pragma once

#include <string>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app {

struct DiagnosticReceipt {
  std::string report_id;         // the service's id of the report
  std::string client_report_id;  // the report_id that was sent
  bool duplicate = false;        // the service already had this report
  UtcInstant received_at;
  UtcInstant expires_at;

  // `reply` is the reply's JSON object, `sent_report_id` the report's own id and `http_status`
  // the reply's status (201 new, 200 duplicate). FormatError for anything else.
  static DiagnosticReceipt FromJson(const Json& reply, std::string_view sent_report_id,
                                    int http_status);
};

}  // namespace kivovpn::app
