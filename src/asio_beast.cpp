// Asio's and Beast's own compiled code, once for the whole program rather
// than in every source that includes them (their separate-compilation
// mode, which CMakeLists.txt chooses for every target that uses them).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
