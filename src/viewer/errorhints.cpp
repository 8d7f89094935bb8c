#include "errorhints.h"

namespace ostrelo::viewer {

QString errorHint(const QString &message)
{
    if (message.startsWith(QLatin1String("The RPC server is unavailable")))
        return QStringLiteral("Сервер администрирования не отвечает: он не запущен или его сокет отсутствует. "
                              "Запустите его (sudo systemctl start qorvan-gate-admin.socket) и нажмите "
                              "«Подключиться» снова.");
    if (message.startsWith(QLatin1String("The RPC server is too busy to complete this operation")))
        return QStringLiteral("Сервер занят: все соединения, которые он принимает, уже открыты. Подождите немного и "
                              "нажмите «Подключиться» снова.");
    if (message.startsWith(QLatin1String("Access is denied")))
        return QStringLiteral("Сервер не принимает эту учётную запись: она не входит в его группу доступа "
                              "(qorvan-admin). Добавьте её (sudo usermod -aG qorvan-admin $USER) и войдите в систему "
                              "заново.");
    if (message.startsWith(QLatin1String("The object invoked has disconnected from its clients")))
        return QStringLiteral("Связь с сервером потеряна: нажмите «Подключиться» на вкладке «Настройки», чтобы "
                              "подключиться снова.");
    return {};
}

}  // namespace ostrelo::viewer
