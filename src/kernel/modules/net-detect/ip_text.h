// Comparison of address texts as addresses, so that two spellings of one
// IPv6 address (case, zero compression, an IPv4-mapped form) are equal. Any
// thread.
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_IP_TEXT_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_IP_TEXT_H_

#include <string>

// True when both texts name the same IPv4 or IPv6 address; texts that do not
// parse compare as texts. An empty text equals nothing.
bool SameIpAddress(const std::string& a, const std::string& b);

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_IP_TEXT_H_
