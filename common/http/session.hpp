// One connection of the server (internal to common/http): the session's state machine
// lives in session.cpp; the server sees only these calls.
#pragma once

#include "common/http/io.hpp"
#include "common/http/server_impl.hpp"

#include <memory>

namespace http::detail {

class Session;

// Makes the session of a connection just accepted, lists it with srv (which it leaves
// when it ends) and starts reading its first request on the socket's thread.
void startSession(Server::Impl& srv, Socket s);

// Shutdown: closes the connection if it is between requests (from any thread).
void closeIfIdle(Session& s);

// Shutdown past its deadline: cancels the running request now and closes the connection
// whatever its state (from any thread).
void forceClose(Session& s);

}  // namespace http::detail
