/*
 * Makes the process-wide QCDNS facade on the first call; every later call shares that same
 * instance.
 */
#include "kernel/modules/dns/qc_dns.h"

std::shared_ptr<QCDNS> QCDNS::GetInstance() {
  static std::shared_ptr<QCDNS> instance(new QCDNS());
  return instance;
}
