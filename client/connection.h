// One connection of a client's background thread, from connect() to its end.
#pragma once

#include "client_state.h"

namespace tally::client {

struct ConnectionOutcome {
  bool stopped = false;     // tally_close asked the thread to end
  bool reached = false;     // connect() succeeded
  bool admitted = false;    // the ready notice arrived
  bool progressed = false;  // admitted, and answers arrived or nothing waited for one
};

// Connects, identifies, sends and reads until the connection ends or a stop is
// requested. Records in flight at the end are left to be sent again.
ConnectionOutcome run_connection(ClientState& state);

}  // namespace tally::client
