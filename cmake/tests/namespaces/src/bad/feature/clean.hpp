#pragma once
namespace fx::feature {
int clean();
}  // namespace fx::feature
