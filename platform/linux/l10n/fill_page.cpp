// korvane_fill_page TEMPLATE TABLE LANGUAGE OUTPUT: writes the template with every @key@ replaced by the
// key's text in the compiled string table TABLE (a .qm file) and @lang@ by LANGUAGE. Run at build time,
// so that the set-up page speaks the interface's languages from the same tables as the program. A key
// without a text in the table fails the build, naming the key.
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QTranslator>
#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 5) {
    std::fprintf(stderr, "usage: korvane_fill_page TEMPLATE TABLE LANGUAGE OUTPUT\n");
    return 2;
  }
  QFile in(args[1]);
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "korvane_fill_page: cannot read %s\n", qPrintable(args[1]));
    return 1;
  }
  QTranslator table;
  if (!table.load(args[2])) {
    std::fprintf(stderr, "korvane_fill_page: cannot load the string table %s\n", qPrintable(args[2]));
    return 1;
  }
  const QString page = QString::fromUtf8(in.readAll());
  static const QRegularExpression placeholder(QStringLiteral("@([a-z][a-z0-9_]*)@"));
  QString out;
  qsizetype at = 0;
  int missing = 0;
  for (auto match = placeholder.globalMatch(page); match.hasNext();) {
    const QRegularExpressionMatch m = match.next();
    out += page.mid(at, m.capturedStart() - at);
    const QString key = m.captured(1);
    if (key == QLatin1String("lang")) {
      out += args[3];
    } else {
      const QString text = table.translate("Korvane", key.toUtf8().constData());
      if (text.isEmpty()) {
        std::fprintf(stderr, "korvane_fill_page: %s has no text for %s\n", qPrintable(args[2]), qPrintable(key));
        ++missing;
      }
      out += text;
    }
    at = m.capturedEnd();
  }
  out += page.mid(at);
  if (missing) return 1;
  QFile file(args[4]);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(out.toUtf8()) < 0) {
    std::fprintf(stderr, "korvane_fill_page: cannot write %s\n", qPrintable(args[4]));
    return 1;
  }
  return 0;
}
