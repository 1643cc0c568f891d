#pragma once
// Output stream ids and the classic address conversion that derives them.

#include <string>

// The low 8 bits of the host-order value of inet_addr(address): the id of the
// output stream sent to that group. Text that does not convert gives 255.
int LastOctet(const std::string& address);
