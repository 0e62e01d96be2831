// What the address watch costs the program: one round (the adapters listed
// and classified, the route probed) and one look-up of the machine's name,
// each timed many times, and the share of a second of window time that a
// round every kAddressRereadInterval takes. The name's look-up runs beside
// the rounds, off every thread the window or the server uses.
//   address_watch_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "address_watch.hpp"
#include "decimal.hpp"
#include "local_address.hpp"

using namespace kesta;
using Clock = std::chrono::steady_clock;

namespace {

struct Timing {
  double median_us;
  double p95_us;
  double max_us;
};

template <class Step>
Timing time_of(int runs, Step step) {
  std::vector<double> taken;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    step();
    taken.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(taken.begin(), taken.end());
  return {taken[taken.size() / 2], taken[taken.size() * 95 / 100], taken.back()};
}

void print(const char* what, const Timing& timing) {
  std::printf("%-34s median %8.1f us   p95 %8.1f us   max %8.1f us\n", what, timing.median_us, timing.p95_us,
              timing.max_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? static_cast<int>(parse_decimal<std::uint32_t>(argv[1]).value_or(2000)) : 2000;
  std::size_t addresses = 0;
  const Timing round = time_of(rounds, [&] { addresses = read_local_addresses().addresses.size(); });
  const Timing listing = time_of(rounds, [&] { local_addresses(); });
  const Timing probe = time_of(rounds, [&] { probe_route_address(); });
  std::printf("%zu addresses on this machine, %d runs each\n", addresses, rounds);
  print("round (list, classify, probe)", round);
  print("  listing and classifying", listing);
  print("  route probe", probe);
  const std::optional<std::string> name = local_name();
  if (name) {
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    const Timing look_up = time_of(std::min(rounds, 50), [&] {
      boost::system::error_code error;
      resolver.resolve(asio::ip::tcp::v4(), *name, "", error);
    });
    print(("name look-up (" + *name + ")").c_str(), look_up);
  }
  const double interval_s = std::chrono::duration<double>(kAddressRereadInterval).count();
  std::printf("window time per second at one round every %.0f s: %.1f us median, %.1f us at p95 (target: a few ms)\n",
              interval_s, round.median_us / interval_s, round.p95_us / interval_s);
  return 0;
}
