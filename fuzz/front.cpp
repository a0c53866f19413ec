#include "fuzz/front.hpp"

#include "common/config/sections.hpp"
#include "common/logger/logger.hpp"
#include "common/middleware/auth.hpp"
#include "registry/handler/handler.hpp"
#include "registry/handler/readiness.hpp"
#include "registry/service/service.hpp"

#include <algorithm>
#include <memory>

namespace fuzz {

namespace {

// Every entry exists and every store succeeds, so that each endpoint reads its whole
// request and writes its whole answer.
class MemoryService final : public service::RegistryService {
 public:
  errors::Result<std::vector<gen::ApprovalHistory>> ApprovalHistory(const ctx::Context&, const model::UUID&) override {
    return std::vector<gen::ApprovalHistory>{};
  }
  errors::Status ApproveServer(const ctx::Context&, const model::UUID&, std::string_view, std::string_view) override {
    return {};
  }
  errors::Status CreateApprovalHistory(const ctx::Context&, const model::ApprovalHistory&) override { return {}; }
  errors::Status CreateSecretTemplate(const ctx::Context&, const model::UUID&, const vault::SecretTemplate&) override {
    return {};
  }
  errors::Result<model::Server> CreateServer(const ctx::Context&, const model::Server& s) override {
    model::Server out = s;
    out.ID = stored().ID;
    return out;
  }
  errors::Status DeleteSecretTemplate(const ctx::Context&, const model::UUID&) override { return {}; }
  errors::Status DeleteServer(const ctx::Context&, const model::UUID&) override { return {}; }
  errors::Result<std::vector<std::string>> DistinctGroups(const ctx::Context&) override {
    return std::vector<std::string>{"a", "b"};
  }
  errors::Result<service::ServerPage> ListServers(const ctx::Context&, int64_t offset, int64_t limit,
                                                  std::string_view) override {
    service::ServerPage page;
    // A page as long as asked for, bounded so that a huge limit does not exhaust memory.
    if (limit > 0 && offset >= 0) page.Servers.assign(static_cast<size_t>(std::min<int64_t>(limit, 3)), stored());
    page.Count = static_cast<int64_t>(page.Servers.size());
    return page;
  }
  errors::Status RedeployServer(const ctx::Context&, const model::UUID&, std::string_view) override { return {}; }
  errors::Status RejectServer(const ctx::Context&, const model::UUID&, std::string_view, std::string_view) override {
    return {};
  }
  errors::Result<std::optional<vault::SecretTemplate>> SecretTemplate(const ctx::Context&,
                                                                      const model::UUID& id) override {
    vault::SecretTemplate t;
    t.ServerID = id.String();
    t.Name = "t";
    return std::optional<vault::SecretTemplate>(t);
  }
  errors::Result<std::optional<model::Server>> ServerByID(const ctx::Context&, const model::UUID& id) override {
    model::Server s = stored();
    s.ID = id;
    return std::optional<model::Server>(s);
  }
  errors::Result<std::optional<model::Server>> ServerByName(const ctx::Context&, std::string_view name) override {
    model::Server s = stored();
    s.Name = std::string(name);
    return std::optional<model::Server>(s);
  }
  errors::Status UpdateServer(const ctx::Context&, const model::Server&) override { return {}; }

 private:
  static const model::Server& stored() {
    static const model::Server s = [] {
      model::Server v;
      v.ID = *model::ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
      v.Name = "stored";
      v.ProtocolVersion = "2025-06-18";
      v.Status = "pending";
      return v;
    }();
    return s;
  }
};

constexpr std::string_view kSearchRoute = "/v1/registry/search";

struct Front {
  std::unique_ptr<handler::Handler> h;
};

Front& front() {
  static Front* f = [] {
    auto* out = new Front;  // kept for the process's life: the fuzzer never returns
    common::config::Server cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = 0;
    // The limiter runs on every request but never refuses one: a 429 would hide the
    // endpoint behind it from the fuzzer.
    cfg.RateLimit.RequestsPerMinute = 1 << 30;
    cfg.RateLimit.BurstSize = 1 << 30;
    // Ready from the start, as a running registry is: the probe's 503 before the first check
    // is the state of a registry still starting, not an answer the fuzzer should find.
    handler::Options opts;
    auto ready = std::make_shared<handler::Readiness>(
        std::vector<handler::Readiness::Dependency>{{"memory", [](const ctx::Context&) { return errors::Status{}; }}},
        logger::Logger::Nop(), handler::Readiness::Options{.Period = std::chrono::hours(24)});
    ready->Start();
    opts.Readiness = ready;
    out->h = handler::NewHandler(std::make_shared<MemoryService>(), logger::Logger::Nop(), cfg, std::move(opts));
    // Everyone is let in, except to the outside registry search, which would send the
    // fuzzer's URLs out of the process.
    out->h->SetupRoutes(
        *out->h->Router,
        [](http::Exchange& x) {
          if (x.FullPath() == kSearchRoute) return x.AbortWithStatus(403);
          x.SetContext(middleware::WithUser(x.Context(), middleware::User{.ID = "fuzz", .Username = "fuzz"}));
          x.Next();
        },
        "/v1");
    return out;
  }();
  return *f;
}

}  // namespace

int Serve(http::Exchange& x) {
  front().h->Router->ServeHTTP(x);
  x.WriteHeaderNow();
  return x.ResponseStatus();
}

bool ExpectedStatus(int status) { return status >= 200 && status < 500 && status != 0; }

}  // namespace fuzz
