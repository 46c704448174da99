// Build-time tool: turns PEM root certificates into the two zlib-compressed
// bundles that the base library embeds (see root_cert.h).
//
//   root_cert_bundler OUT.cc --small A.crt B.crt C.crt --full X.crt Y.crt ...
//
// The small bundle holds its certificates' PEM blocks back to back. The full
// bundle precedes each PEM block with the certificate's name (the file name
// without ".crt", underscores as blanks) and a line of "=" under it. Both are
// compressed with zlib's compress2 (the stream format that uncompress reads).
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool ReadPem(const std::string& path, std::string* pem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text;
  for (char c : buffer.str()) {
    if (c != '\r') text.push_back(c);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return false;
  *pem = text + "\n";
  return true;
}

std::string CertName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".crt") == 0) {
    name.resize(name.size() - 4);
  }
  for (char& c : name) {
    if (c == '_') c = ' ';
  }
  return name;
}

bool Compress(const std::string& text, std::vector<unsigned char>* out) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  out->resize(size);
  int rc = compress2(out->data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                     static_cast<uLong>(text.size()), 9);
  if (rc != Z_OK) return false;
  out->resize(size);
  return true;
}

void EmitBundle(std::ostream& os, const char* name, const std::string& text, size_t count,
                const std::vector<unsigned char>& packed) {
  os << "const unsigned char k" << name << "Bundle[] = {";
  for (size_t i = 0; i < packed.size(); ++i) {
    if (i % 16 == 0) os << "\n   ";
    os << ' ' << static_cast<unsigned>(packed[i]) << ',';
  }
  os << "\n};\n";
  os << "const uint32_t k" << name << "BundleSize = " << packed.size() << "u;\n";
  os << "const uint32_t k" << name << "InflatedSize = " << text.size() << "u;\n";
  os << "const uint32_t k" << name << "CertCount = " << count << "u;\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: root_cert_bundler OUT.cc --small FILES... --full FILES...\n";
    return 2;
  }
  std::vector<std::string> small_files;
  std::vector<std::string> full_files;
  std::vector<std::string>* list = nullptr;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--small") {
      list = &small_files;
    } else if (arg == "--full") {
      list = &full_files;
    } else if (list != nullptr) {
      list->push_back(arg);
    } else {
      std::cerr << "root_cert_bundler: file before --small or --full: " << arg << "\n";
      return 2;
    }
  }
  if (small_files.empty() || full_files.empty()) {
    std::cerr << "root_cert_bundler: both bundles need certificates\n";
    return 1;
  }

  std::string small_text;
  for (const auto& path : small_files) {
    std::string pem;
    if (!ReadPem(path, &pem)) {
      std::cerr << "root_cert_bundler: no PEM certificate in " << path << "\n";
      return 1;
    }
    small_text += pem;
  }
  std::string full_text;
  for (const auto& path : full_files) {
    std::string pem;
    if (!ReadPem(path, &pem)) {
      std::cerr << "root_cert_bundler: no PEM certificate in " << path << "\n";
      return 1;
    }
    std::string name = CertName(path);
    if (!full_text.empty()) full_text += "\n";
    full_text += name + "\n" + std::string(name.size(), '=') + "\n" + pem;
  }

  std::vector<unsigned char> small_packed;
  std::vector<unsigned char> full_packed;
  if (!Compress(small_text, &small_packed) || !Compress(full_text, &full_packed)) {
    std::cerr << "root_cert_bundler: compression failed\n";
    return 1;
  }

  std::ostringstream os;
  os << "// Generated at build time by root_cert_bundler; do not edit.\n"
        "#include \"base/file/root_cert_data.h\"\n\n"
        "namespace vexo::root_cert_data {\n\n";
  EmitBundle(os, "Small", small_text, small_files.size(), small_packed);
  EmitBundle(os, "Full", full_text, full_files.size(), full_packed);
  os << "}  // namespace vexo::root_cert_data\n";

  std::string out_path = argv[1];
  std::string tmp_path = out_path + ".tmp";
  {
    std::ofstream out(tmp_path, std::ios::binary | std::ios::trunc);
    out << os.str();
    if (!out) {
      std::cerr << "root_cert_bundler: cannot write " << tmp_path << "\n";
      return 1;
    }
  }
  if (std::rename(tmp_path.c_str(), out_path.c_str()) != 0) {
    std::cerr << "root_cert_bundler: cannot rename to " << out_path << "\n";
    return 1;
  }
  return 0;
}
