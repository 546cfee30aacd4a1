// The throwaway PostgreSQL cluster of a test run (./test.sh starts it and sets TOLVEX_PG_URL to its
// superuser's URL), and scratch databases in it.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "server/pg_connection.h"

namespace tolvex::server::test {

// The cluster's URL; empty when the run has none.
inline std::string ClusterUrl() {
  const char* url = std::getenv("TOLVEX_PG_URL");
  return url ? url : "";
}

// One part (user, password, dbname, ...) of a connection URL.
inline std::string ConninfoPart(const std::string& url, const std::string& key) {
  PQconninfoOption* options = PQconninfoParse(url.c_str(), nullptr);
  std::string value;
  for (PQconninfoOption* o = options; o && o->keyword; ++o)
    if (key == o->keyword && o->val) value = o->val;
  PQconninfoFree(options);
  return value;
}

// The cluster's address with another role and database (libpq's keyword form).
inline std::string Conninfo(const std::string& url, const std::string& user,
                            const std::string& password, const std::string& dbname) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (!options) {
    std::string why = error ? error : "bad URL";
    PQfreemem(error);
    throw std::runtime_error(why);
  }
  std::string out;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    const std::string key = o->keyword;
    if (!o->val || key == "user" || key == "password" || key == "dbname") continue;
    out += key + "='" + o->val + "' ";
  }
  PQconninfoFree(options);
  return out + "user='" + user + "' password='" + password + "' dbname='" + dbname + "'";
}

// Opens a transaction as a customer's session would run it: the session role, the customer set
// for row security (0: none set).
inline void BeginSession(TPgConnection& c, int64_t customer) {
  c.Exec("BEGIN; SET LOCAL ROLE tolvex_app");
  if (customer) c.Exec("SET LOCAL tolvex.customer = '" + std::to_string(customer) + "'");
}

// A database of its own for one test program, dropped when it goes.
class TScratchDatabase {
 public:
  explicit TScratchDatabase(const std::string& purpose)
      : fName("tolvex_" + purpose + "_" + std::to_string(::getpid())) {
    TPgConnection admin(ClusterUrl());
    admin.Exec("DROP DATABASE IF EXISTS " + fName);
    admin.Exec("CREATE DATABASE " + fName);
  }
  ~TScratchDatabase() {
    try {
      TPgConnection admin(ClusterUrl());
      admin.Exec("DROP DATABASE IF EXISTS " + fName + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
  }
  TScratchDatabase(const TScratchDatabase&) = delete;
  TScratchDatabase& operator=(const TScratchDatabase&) = delete;

  const std::string& Name() const { return fName; }
  // The database as the cluster's superuser.
  std::string OwnerConninfo() const {
    const std::string url = ClusterUrl();
    return Conninfo(url, ConninfoPart(url, "user"), ConninfoPart(url, "password"), fName);
  }

 private:
  std::string fName;
};

}  // namespace tolvex::server::test
