// A sub-folder may share its feature's namespace, or have its own.
namespace fx::feature {
int part() { return 4; }
}  // namespace fx::feature

namespace fx {
namespace feature {
namespace sub {
int own() { return 5; }
}  // namespace sub
}  // namespace feature
}  // namespace fx

int main() { return 0; }
