// Asio's TLS layer, compiled once (the project builds Asio with BOOST_ASIO_SEPARATE_COMPILATION;
// the shared tarvelo_asio library carries only the core). Only the test servers use it.
#include <boost/asio/ssl/impl/src.hpp>
