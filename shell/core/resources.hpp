#pragma once
// The resource table of one web view: native objects (images, menus, …) the page refers to by
// a numeric id. Closing an id drops the table's reference; whoever else holds the object keeps
// it alive.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace shell {

class Resource {
 public:
  virtual ~Resource() = default;
};

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  // Ids start at 1 and are never reused within a table.
  ResourceId add(std::shared_ptr<Resource> resource);
  // The resource under `rid` when it is a T, else null.
  template <class T>
  std::shared_ptr<T> get(ResourceId rid) const {
    return std::dynamic_pointer_cast<T>(find(rid));
  }
  std::shared_ptr<Resource> find(ResourceId rid) const;
  // False when no resource has that id.
  bool close(ResourceId rid);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> resources_;
};

}  // namespace shell
