#pragma once
// What the window puts up for each thing the connection's parts report
// (ConnectionEvents in service/connection_state.h): the loading screen while
// connecting, the shell and what starts with it once connected, the pairing
// screen when the token was refused, the connect error screen when the
// service cannot be reached; a reload of the section shown when the service
// is back, a new attempt at once when the network is. Main loop only.
namespace tw::app {

struct App;

// Fills app.connection.events. init calls it before anything connects.
void routeConnectionEvents(App& app);

}  // namespace tw::app
