#include "providers/api_engine.hpp"

namespace noxel_core::api_engine {

ApiTransport::~ApiTransport() = default;

}  // namespace noxel_core::api_engine
