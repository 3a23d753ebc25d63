// C++ only: the Boost.Asio context behind a process's loop, for the
// platform layers that own sockets on it (RPC, metrics). Handlers posted
// to it run on the loop thread like any job.
#pragma once

#include <boost/asio/io_context.hpp>

struct qov_process;

boost::asio::io_context &qov_process_io(struct qov_process *p);
