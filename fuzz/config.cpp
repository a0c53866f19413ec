// The configuration readers: a file in YAML, JSON or dotenv form (the first byte picks
// which) loaded as the registry loads its own, through the store and the typed reading
// and validation on top. The parsers are also run alone so that a file that the store
// refuses still reaches every line of them.
#include "common/config/parse.hpp"
#include "common/logger/logger.hpp"
#include "fuzz/support.hpp"
#include "registry/config/config.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const std::string& folder() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("registry-fuzz-config-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr std::array<const char*, 4> kTypes{"yaml", "yml", "json", "env"};
  fuzz::Input in(data, size);
  const std::string type = kTypes[in.Byte() % kTypes.size()];
  std::string_view text = in.Rest();

  if (type == "json") (void)common::config::ParseJSON(text, "fuzz.json");
  else if (type == "env") (void)common::config::ParseDotenv(text, "fuzz.env");
  else (void)common::config::ParseYAML(text, "fuzz.yaml");

  const std::string path = folder() + "/registry." + type;
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto cfg = registry::config::LoadConfig(logger::Logger::Nop(), path);
  if (cfg && !*cfg) fuzz::Fail("loaded without a record");
  return 0;
}
