// collection.h — the collection object: a handle on one named set of documents.
#pragma once

#include <memory>
#include <string>

#include "orvel/database.h"

namespace vorn::orvel::db {

class DatabaseImpl;

class collection final : public CollectionEx {
 public:
  collection(std::weak_ptr<DatabaseImpl> db, std::string name, std::string dbName)
      : db_(std::move(db)), name_(std::move(name)), dbName_(std::move(dbName)) {}
  std::string Name() const override { return name_; }
  std::string DBName() const override { return dbName_; }
  [[nodiscard]] std::shared_ptr<DatabaseImpl> db() const { return db_.lock(); }

 private:
  std::weak_ptr<DatabaseImpl> db_;
  const std::string name_;
  const std::string dbName_;
};

}  // namespace vorn::orvel::db
