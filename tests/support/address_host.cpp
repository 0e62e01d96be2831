// The remote control as the program runs it, in front of the fake connector,
// with the address watch the window reads: for tests that run it inside
// network namespaces of their own making and reach it from another one, as a
// phone would.
//
//   address_host <port> <milliseconds between rounds of the watch>
//
// Listens on the port on every IPv4 address. Each line "show" on standard
// input prints what the window would show at that moment and the server's
// port, as
//   row <the Local IP: row>
//   line <a line of the address list>
//   note <its warning, when it has one>
//   end
// and "port <n>" moves the server to another port, as the window's Update
// does. Ends when its standard input closes.
#include <cstdlib>
#include <iostream>
#include <string>

#include "address_watch.hpp"
#include "decimal.hpp"
#include "support/fake_remote_control.hpp"

using namespace kesta;

namespace {

void show(const LocalAddressSlot& slot, std::uint16_t port) {
  std::shared_ptr<const LocalAddresses> view = slot.read();
  std::string text = "row " + view->row + "\n";
  for (const AddressLine& line : address_lines(*view, port)) {
    text += "line " + line.text + "\n";
    if (!line.warning.empty()) text += "note " + std::string(line.warning) + "\n";
  }
  std::cout << text << "end" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint16_t> port = argc == 3 ? parse_decimal<std::uint16_t>(argv[1]) : std::nullopt;
  std::optional<std::uint32_t> interval = argc == 3 ? parse_decimal<std::uint32_t>(argv[2]) : std::nullopt;
  if (!port || !interval) {
    std::cerr << "usage: address_host <port> <milliseconds between rounds>\n";
    return EXIT_FAILURE;
  }
  std::shared_ptr<SharedSlideApp> shared = testing::start_fake_remote_control(*port);

  auto slot = std::make_shared<LocalAddressSlot>(read_local_addresses());
  AddressWatch watch(slot, std::chrono::milliseconds(*interval));
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "show") {
      show(*slot, shared->port_sender.value());
    } else if (line.starts_with("port ")) {
      if (std::optional<std::uint16_t> next = parse_decimal<std::uint16_t>(line.substr(5))) {
        (void)shared->port_sender.send(*next);
      }
    }
  }
  std::_Exit(EXIT_SUCCESS);
}
