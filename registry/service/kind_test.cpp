// The kinds of service errors: marking keeps what callers and logs rely on, and failures
// of the store get the kind their cause gives them.
#include "registry/service/kind.hpp"

#include <gtest/gtest.h>

#include "common/ctx/ctx.hpp"
#include "registry/database/pool.hpp"
#include "registry/service/registry_service.hpp"

namespace {

using service::ErrorKind;

errors::Error pgError(std::string code) {
  std::string text = "ERROR: refused (SQLSTATE " + code + ")";
  database::PgError pg;
  pg.Severity = "ERROR";
  pg.Code = std::move(code);
  pg.Message = "refused";
  return errors::Make(std::move(pg), text);
}

TEST(ErrorKind, MarkingKeepsTextCausesAndRecordsAndTheOutermostMarkWins) {
  auto store = pgError("23505");
  auto marked = service::WithKind(ErrorKind::Conflict, store);
  EXPECT_EQ(marked.message(), store.message());
  EXPECT_TRUE(errors::Is(marked, store));
  EXPECT_TRUE(database::HasSQLState(marked, "23505"));
  EXPECT_EQ(service::KindOf(marked), ErrorKind::Conflict);

  // Wrapping keeps the kind; a later mark replaces it.
  auto wrapped = errors::Errorf("failed to update server: {}", marked);
  EXPECT_EQ(wrapped.message(), "failed to update server: " + store.message());
  EXPECT_EQ(service::KindOf(wrapped), ErrorKind::Conflict);
  EXPECT_EQ(service::KindOf(service::WithKind(ErrorKind::Internal, wrapped)), ErrorKind::Internal);

  // Nothing marked: a fault.
  EXPECT_EQ(service::KindOf(store), ErrorKind::Internal);
  EXPECT_EQ(service::KindOf(database::ErrNoRows), ErrorKind::Internal);
}

TEST(ErrorKind, StoreFailuresTakeTheKindOfTheirCause) {
  struct Case {
    errors::Error err;
    ErrorKind want;
  };
  const std::vector<Case> cases = {
      {database::ErrNoRows, ErrorKind::NotFound},
      {errors::Errorf("failed to get secret template: {}", database::ErrNoRows), ErrorKind::NotFound},
      {pgError("23505"), ErrorKind::Conflict},  // unique violation
      {pgError("23503"), ErrorKind::Conflict},  // foreign key violation
      {pgError("22P02"), ErrorKind::Invalid},   // invalid text representation
      {pgError("22021"), ErrorKind::Invalid},   // character not in repertoire
      {database::ErrPoolClosed, ErrorKind::Unavailable},
      {errors::Errorf("{}: {}", database::ErrAcquireTimeout, errors::New("failed to connect: refused")),
       ErrorKind::Unavailable},
      {database::ErrConnBroken, ErrorKind::Unavailable},
      {database::ErrServerUnresponsive, ErrorKind::Unavailable},
      {ctx::ErrDeadlineExceeded, ErrorKind::Unavailable},
      {pgError("08006"), ErrorKind::Unavailable},  // connection failure
      {pgError("53300"), ErrorKind::Unavailable},  // too many connections
      {pgError("57P01"), ErrorKind::Unavailable},  // administrator shutdown
      {pgError("57P03"), ErrorKind::Unavailable},  // cannot connect now
      {pgError("42P01"), ErrorKind::Internal},     // undefined table: the store is broken, not busy
      {ctx::ErrCanceled, ErrorKind::Internal},     // the caller went away
      {errors::New("failed to connect: refused"), ErrorKind::Internal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(service::storeKind(c.err), c.want);
    auto marked = service::storeError(c.err);
    EXPECT_EQ(service::KindOf(marked), c.want);
    EXPECT_EQ(marked.message(), c.err.message());
    EXPECT_TRUE(errors::Is(marked, c.err));
  }
}

}  // namespace
