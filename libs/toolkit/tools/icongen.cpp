// Turns the program's icon, an SVG of rectangles, circles and polygons each
// filled and stroked with a solid colour, into a C++ table of RGBA images at
// the given sizes: the window's icon. Anything else in the file is an error,
// so the icon cannot grow something this drawing would get wrong.
// Usage: icongen <icon.svg> <out.cpp> <size>...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Fail {
    std::string what;
};

struct Rgb {
    double r = 0, g = 0, b = 0;
};

struct Point {
    double x = 0, y = 0;
};

struct Shape {
    enum Kind { Rect, Circle, Polygon, Polyline } kind = Rect;
    double x = 0, y = 0, width = 0, height = 0, rx = 0;  // rect
    double cx = 0, cy = 0, r = 0;                        // circle
    std::vector<Point> points;                           // polygon, polyline
    std::optional<Rgb> fill, stroke;
    double strokeWidth = 1;
};

using Attributes = std::map<std::string, std::string>;

double number(const std::string& s, const std::string& what) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !std::isfinite(v)) throw Fail{"bad number for " + what + ": '" + s + "'"};
    return v;
}

std::optional<Rgb> colour(const std::string& s) {
    if (s == "none") return std::nullopt;
    auto hex = [&](size_t at, size_t n) {
        const unsigned v = static_cast<unsigned>(std::stoul(s.substr(at, n), nullptr, 16));
        return n == 1 ? (v * 17) / 255.0 : v / 255.0;
    };
    const bool digits = s.size() > 1 && s.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
    if (s[0] == '#' && digits && s.size() == 7) return Rgb{hex(1, 2), hex(3, 2), hex(5, 2)};
    if (s[0] == '#' && digits && s.size() == 4) return Rgb{hex(1, 1), hex(2, 1), hex(3, 1)};
    throw Fail{"colours are #rrggbb, #rgb or none, not '" + s + "'"};
}

std::vector<Point> pointList(const std::string& s) {
    std::string t = s;
    std::replace(t.begin(), t.end(), ',', ' ');
    std::istringstream in(t);
    std::vector<double> v;
    std::string word;
    while (in >> word) v.push_back(number(word, "points"));
    if (v.size() < 4 || v.size() % 2) throw Fail{"points needs two or more x,y pairs"};
    std::vector<Point> p;
    for (size_t i = 0; i < v.size(); i += 2) p.push_back({v[i], v[i + 1]});
    return p;
}

// The elements of the file, in order, with their attributes.
std::vector<std::pair<std::string, Attributes>> elements(const std::string& text) {
    std::vector<std::pair<std::string, Attributes>> out;
    size_t i = 0;
    auto skipTo = [&](const char* end) {
        const size_t at = text.find(end, i);
        if (at == std::string::npos) throw Fail{std::string("unterminated markup, no ") + end};
        i = at + std::char_traits<char>::length(end);
    };
    while ((i = text.find('<', i)) != std::string::npos) {
        if (text.compare(i, 2, "<?") == 0) { skipTo("?>"); continue; }
        if (text.compare(i, 4, "<!--") == 0) { skipTo("-->"); continue; }
        if (text.compare(i, 2, "</") == 0) { skipTo(">"); continue; }
        ++i;
        size_t nameEnd = text.find_first_of(" \t\r\n/>", i);
        if (nameEnd == std::string::npos) throw Fail{"unterminated element"};
        std::string name = text.substr(i, nameEnd - i);
        i = nameEnd;
        Attributes attrs;
        for (;;) {
            i = text.find_first_not_of(" \t\r\n", i);
            if (i == std::string::npos) throw Fail{"unterminated element <" + name + ">"};
            if (text[i] == '>') { ++i; break; }
            if (text.compare(i, 2, "/>") == 0) { i += 2; break; }
            const size_t eq = text.find('=', i);
            if (eq == std::string::npos || eq + 1 >= text.size()) throw Fail{"bad attribute in <" + name + ">"};
            const std::string key = text.substr(i, eq - i);
            const char quote = text[eq + 1];
            const size_t close = (quote == '"' || quote == '\'') ? text.find(quote, eq + 2) : std::string::npos;
            if (close == std::string::npos) throw Fail{"unquoted attribute " + key + " in <" + name + ">"};
            attrs[key] = text.substr(eq + 2, close - eq - 2);
            i = close + 1;
        }
        out.emplace_back(name, attrs);
    }
    return out;
}

struct Icon {
    double minX = 0, minY = 0, size = 0;  // the view box, square
    std::vector<Shape> shapes;
};

Icon parse(const std::string& text) {
    Icon icon;
    bool haveSvg = false;
    const std::set<std::string> common = {"fill", "stroke", "stroke-width", "stroke-linejoin", "stroke-linecap"};
    for (const auto& element : elements(text)) {
        // Named, not bound: clang 14 lets no lambda capture a structured binding.
        const std::string& name = element.first;
        const Attributes& a = element.second;
        auto need = [&](const char* key) {
            auto it = a.find(key);
            if (it == a.end()) throw Fail{"<" + name + "> needs " + key};
            return number(it->second, key);
        };
        if (name == "svg") {
            auto vb = a.find("viewBox");
            if (vb == a.end()) throw Fail{"<svg> needs a viewBox"};
            std::istringstream in(vb->second);
            double w = 0, h = 0;
            if (!(in >> icon.minX >> icon.minY >> w >> h) || w <= 0 || w != h) throw Fail{"the viewBox must be square"};
            icon.size = w;
            haveSvg = true;
            continue;
        }
        Shape s;
        std::set<std::string> allowed = common;
        if (name == "rect") {
            s.kind = Shape::Rect;
            s.x = need("x"), s.y = need("y"), s.width = need("width"), s.height = need("height");
            s.rx = a.count("rx") ? need("rx") : 0;
            s.rx = std::min({s.rx, s.width / 2, s.height / 2});
            allowed.insert({"x", "y", "width", "height", "rx"});
        } else if (name == "circle") {
            s.kind = Shape::Circle;
            s.cx = need("cx"), s.cy = need("cy"), s.r = need("r");
            allowed.insert({"cx", "cy", "r"});
        } else if (name == "polygon" || name == "polyline") {
            s.kind = name == "polygon" ? Shape::Polygon : Shape::Polyline;
            auto p = a.find("points");
            if (p == a.end()) throw Fail{"<" + name + "> needs points"};
            s.points = pointList(p->second);
            allowed.insert("points");
        } else {
            throw Fail{"<" + name + "> is not drawn by icongen (rect, circle, polygon, polyline only)"};
        }
        if (!haveSvg) throw Fail{"<" + name + "> outside <svg>"};
        for (const auto& [key, value] : a)
            if (!allowed.count(key)) throw Fail{"attribute " + key + " of <" + name + "> is not drawn by icongen"};
        s.fill = a.count("fill") ? colour(a.at("fill")) : Rgb{};  // SVG's default fill: black
        s.stroke = a.count("stroke") ? colour(a.at("stroke")) : std::nullopt;
        s.strokeWidth = a.count("stroke-width") ? number(a.at("stroke-width"), "stroke-width") : 1;
        // A stroke is drawn as the points within half its width of the outline:
        // round joins and caps. Polygons must ask for those; rectangles and
        // circles have no joins but a sharp rectangle's, drawn mitred below.
        if (s.stroke && (s.kind == Shape::Polygon || s.kind == Shape::Polyline)) {
            if (!a.count("stroke-linejoin") || a.at("stroke-linejoin") != "round")
                throw Fail{"a stroked <" + name + "> needs stroke-linejoin=\"round\""};
            if (s.kind == Shape::Polyline && (!a.count("stroke-linecap") || a.at("stroke-linecap") != "round"))
                throw Fail{"a stroked <polyline> needs stroke-linecap=\"round\""};
        }
        icon.shapes.push_back(s);
    }
    if (!haveSvg) throw Fail{"no <svg> element"};
    return icon;
}

// Signed distance from p to a rectangle of half size (hx, hy) about (cx, cy)
// with corners of radius r: negative inside.
double roundRectDistance(Point p, double cx, double cy, double hx, double hy, double r) {
    const double qx = std::abs(p.x - cx) - (hx - r), qy = std::abs(p.y - cy) - (hy - r);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

double segmentDistance(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
    const double t = len2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0) : 0.0;
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Non-zero winding, SVG's default fill rule.
bool insidePolygon(Point p, const std::vector<Point>& v) {
    int winding = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const Point a = v[i], b = v[(i + 1) % v.size()];
        const double side = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
        if (a.y <= p.y && b.y > p.y && side > 0) ++winding;
        if (a.y > p.y && b.y <= p.y && side < 0) --winding;
    }
    return winding != 0;
}

bool inFill(const Shape& s, Point p) {
    switch (s.kind) {
        case Shape::Rect:
            return roundRectDistance(p, s.x + s.width / 2, s.y + s.height / 2, s.width / 2, s.height / 2, s.rx) <= 0;
        case Shape::Circle: return std::hypot(p.x - s.cx, p.y - s.cy) <= s.r;
        case Shape::Polygon:
        case Shape::Polyline: return insidePolygon(p, s.points);
    }
    return false;
}

bool inStroke(const Shape& s, Point p) {
    const double h = s.strokeWidth / 2;
    switch (s.kind) {
        case Shape::Rect: {
            const double cx = s.x + s.width / 2, cy = s.y + s.height / 2, hx = s.width / 2, hy = s.height / 2;
            const bool outer = roundRectDistance(p, cx, cy, hx + h, hy + h, s.rx > 0 ? s.rx + h : 0) <= 0;
            const bool inner = hx > h && hy > h && roundRectDistance(p, cx, cy, hx - h, hy - h, std::max(s.rx - h, 0.0)) < 0;
            return outer && !inner;
        }
        case Shape::Circle: return std::abs(std::hypot(p.x - s.cx, p.y - s.cy) - s.r) <= h;
        case Shape::Polygon:
        case Shape::Polyline: {
            const size_t n = s.points.size(), segments = s.kind == Shape::Polygon ? n : n - 1;
            for (size_t i = 0; i < segments; ++i)
                if (segmentDistance(p, s.points[i], s.points[(i + 1) % n]) <= h) return true;
            return false;
        }
    }
    return false;
}

// One image, RGBA, rows top first, not premultiplied: each pixel the mean of
// 8 x 8 samples, each sample the colour of the last paint covering it.
std::vector<unsigned char> render(const Icon& icon, int size) {
    constexpr int kSamples = 8;
    std::vector<unsigned char> out(static_cast<size_t>(size) * size * 4);
    const double unit = icon.size / size;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double r = 0, g = 0, b = 0;
            int covered = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const Point p{icon.minX + (x + (sx + 0.5) / kSamples) * unit,
                                  icon.minY + (y + (sy + 0.5) / kSamples) * unit};
                    const Rgb* paint = nullptr;
                    for (const Shape& s : icon.shapes) {
                        if (s.fill && inFill(s, p)) paint = &*s.fill;
                        if (s.stroke && inStroke(s, p)) paint = &*s.stroke;
                    }
                    if (!paint) continue;
                    r += paint->r, g += paint->g, b += paint->b;
                    ++covered;
                }
            }
            unsigned char* px = &out[(static_cast<size_t>(y) * size + x) * 4];
            if (covered) {
                px[0] = static_cast<unsigned char>(std::lround(255 * r / covered));
                px[1] = static_cast<unsigned char>(std::lround(255 * g / covered));
                px[2] = static_cast<unsigned char>(std::lround(255 * b / covered));
            }
            px[3] = static_cast<unsigned char>(std::lround(255.0 * covered / (kSamples * kSamples)));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 4) throw Fail{"usage: icongen <icon.svg> <out.cpp> <size>..."};
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) throw Fail{std::string("cannot read ") + argv[1]};
        const Icon icon = parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        std::string out = "// Generated by icongen from the program's icon. Do not edit.\n#include \"window_icon.h\"\n\nnamespace of {\nnamespace {\n";
        std::vector<int> sizes;
        for (int i = 3; i < argc; ++i) {
            const int size = static_cast<int>(number(argv[i], "a size"));
            if (size < 1 || size > 512) throw Fail{std::string("bad size ") + argv[i]};
            sizes.push_back(size);
            const std::vector<unsigned char> px = render(icon, size);
            out += "const unsigned char kIcon" + std::to_string(size) + "[] = {";
            for (size_t k = 0; k < px.size(); ++k) {
                if (k % 32 == 0) out += "\n";
                out += std::to_string(px[k]) + ",";
            }
            out += "\n};\n";
        }
        out += "}  // namespace\n\nconst IconImage kWindowIcons[] = {\n";
        for (int size : sizes) {
            const std::string n = std::to_string(size);
            out += "    {" + n + ", " + n + ", kIcon" + n + "},\n";
        }
        out += "};\nconst int kWindowIconCount = " + std::to_string(sizes.size()) + ";\n\n}  // namespace of\n";
        std::ofstream o(argv[2], std::ios::binary);
        o << out;
        if (!o) throw Fail{std::string("cannot write ") + argv[2]};
        return 0;
    } catch (const Fail& f) {
        std::fprintf(stderr, "icongen: %s\n", f.what.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "icongen: %s\n", e.what());
        return 1;
    }
}
