#include "local_address.hpp"

#include "asio.hpp"

namespace kesta {
namespace {

// Connecting a UDP socket to this address sends nothing; it only makes the
// system choose the local address of the route to the internet.
constexpr std::string_view kRouteProbeAddress = "8.8.8.8";
constexpr unsigned short kRouteProbePort = 80;

}  // namespace

std::string probe_local_ip() {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  boost::system::error_code error;
  socket.open(asio::ip::udp::v4(), error);
  if (!error) socket.bind({asio::ip::udp::v4(), 0}, error);
  if (!error) {
    asio::ip::address_v4 probe = asio::ip::make_address_v4(std::string(kRouteProbeAddress), error);
    if (!error) socket.connect({probe, kRouteProbePort}, error);
  }
  asio::ip::udp::endpoint local;
  if (!error) local = socket.local_endpoint(error);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (error) return "Unable to determine IP";
  return local.address().to_string();
}

}  // namespace kesta
