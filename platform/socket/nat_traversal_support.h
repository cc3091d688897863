#pragma once

namespace vela::network {

/**
 * Whether a socket takes part in NAT traversal (cloud-connect rendezvous). Server sockets of this
 * library accept plain TCP in both cases: `enabled` is accepted and behaves as `disabled`.
 */
enum class NatTraversalSupport: int
{
    disabled = 0,
    enabled = 1,
};

} // namespace vela::network
