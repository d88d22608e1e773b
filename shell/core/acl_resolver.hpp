#pragma once
// Resolves grant descriptions against the manifests into the table the check reads.

#include <expected>
#include <span>
#include <string>

#include "shell/core/acl.hpp"

namespace shell::acl {

// Every referenced manifest, set and permission must exist, sets may nest (without cycles), and
// each permission a description reaches adds one grant per command to its key, so a permission
// reached twice gives two grants. Scope ids count from 1 in resolution order, one per permission
// that carries scope entries.
std::expected<ResolvedTable, std::string> resolve(const ManifestTable& manifests,
                                                  std::span<const GrantDescription> grants);

}  // namespace shell::acl
