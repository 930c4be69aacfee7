// A backend folder implements the interface beside it, in its namespace.
namespace fx::feature {
int backend() { return 6; }
namespace tools {
int tool() { return 7; }
}  // namespace tools
}  // namespace fx::feature
