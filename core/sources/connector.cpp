#include "sources/connector.hpp"

namespace noxel_core::connector {

Transport::~Transport() = default;
Credentials::~Credentials() = default;

}  // namespace noxel_core::connector
