#include "kernel/modules/http/qc_http.h"

std::shared_ptr<QCHttp> QCHttp::GetInstance() {
  // Never destroyed: "hc" and the transfers may still be in use while other
  // static objects go at exit.
  static auto* instance = new std::shared_ptr<QCHttp>(new QCHttp());
  return *instance;
}
