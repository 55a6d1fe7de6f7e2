// Settings of the step runner, filled by the shell from the service configuration.
#pragma once

#include <string>

namespace effectors {

struct StepSettings {
  // Secret file with the password of the "harness" role on laboratory databases; read at
  // every SQL step, never cached.
  std::string db_password_file;
  // CA certificate file that signs the laboratory databases' server certificates. Empty:
  // TLS is required but the server's certificate is not verified; set: the certificate and
  // host name are verified against this CA.
  std::string db_ssl_root_cert;
  int psql_port = 5432;
  int psql_connect_timeout_s = 10;
};

}  // namespace effectors
