// A C++ program built against the installed library through find_package.
#include <zel.hpp>

#include <iostream>

int main() {
    zel::document doc = zel::document::parse("# c\nport=8080\nhost=h\n");
    if (doc.set("port", "9090")) return 1;
    for (const zel_item &item : doc) std::cout << item.key << '=' << item.value << '\n';
    return 0;
}
