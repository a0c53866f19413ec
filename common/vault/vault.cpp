/*
 * Converts a template's secret list to and from its stored JSON text, keeping an absent list as
 * null.
 */
#include "common/vault/vault.hpp"

namespace vault {

std::string MarshalSecrets(const SecretList& secrets) { return json::Marshal(secrets); }

errors::Result<SecretList> UnmarshalSecrets(std::string_view text) { return json::Unmarshal<SecretList>(text); }

}  // namespace vault
