// Test helper: the settings of a database on the test PostgreSQL (TEST_PG_*), without TLS.
// For integration tests only.
#pragma once

#include <string>

#include "common/testsupport/testsupport.hpp"
#include "registry/database/config.hpp"

namespace database::testing {

inline Config TestConfig(const testsupport::Services& svc, const std::string& db) {
  Config c;
  c.User = svc.pgUser;
  c.Password = svc.pgPassword;
  c.Host = svc.pgHost;
  c.Port = svc.pgPort;
  c.Name = db;
  c.Params = {{"sslmode", "disable"}};
  return c;
}

}  // namespace database::testing
