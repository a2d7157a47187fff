/*
 * Gives the transport interface's virtual destructor its one definition.
 */
#include "providers/api_transport.hpp"

namespace noxel_core::api_transport {

ApiTransport::~ApiTransport() = default;

}  // namespace noxel_core::api_transport
