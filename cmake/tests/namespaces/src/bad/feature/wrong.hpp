#pragma once
// Flattened, nested under the wrong parent, a definition in another folder's
// namespace, and a namespace of no root.
namespace fx::feature_flat {
int flat();
}  // namespace fx::feature_flat

namespace fx {
namespace other {
int defined();
}  // namespace other
}  // namespace fx

namespace loose {
int f();
}  // namespace loose

namespace fx::feature {
int fine();
}  // namespace fx::feature
