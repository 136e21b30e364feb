<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Korvane</name>
    <message>
        <source>bt_start</source>
        <extracomment>Status (tray tooltip, first menu row, log): the Bluetooth service is being published.</extracomment>
        <translation>正在启动蓝牙服务…</translation>
    </message>
    <message>
        <source>ready</source>
        <extracomment>Status: the service is published and the loopback device exists; waiting for the phone to connect.</extracomment>
        <translation>已就绪，等待手机连接</translation>
    </message>
    <message>
        <source>text_only</source>
        <extracomment>Status: as ready, but the loopback device "BlackHole 2ch" is missing, so only text and Fn requests work.</extracomment>
        <translation>仅可接收文本和 Fn 键（未找到“BlackHole 2ch”）</translation>
    </message>
    <message>
        <source>bt_error</source>
        <extracomment>Status: publishing the Bluetooth service failed.</extracomment>
        <translation>蓝牙服务启动失败</translation>
    </message>
    <message>
        <source>timeout</source>
        <extracomment>Status: the phone sent nothing for a while; the connection was closed.</extracomment>
        <translation>连接超时</translation>
    </message>
    <message>
        <source>idle</source>
        <extracomment>Status: the phone closed its microphone connection.</extracomment>
        <translation>手机已停止传输音频</translation>
    </message>
    <message>
        <source>open_error</source>
        <extracomment>Status: the audio output into the loopback device could not be opened.</extracomment>
        <translation>无法打开回环音频输出</translation>
    </message>
    <message>
        <source>interrupted</source>
        <extracomment>Status: the phone sent malformed audio data; the connection was closed.</extracomment>
        <translation>音频流已中断</translation>
    </message>
    <message>
        <source>listening</source>
        <extracomment>Status: the phone's microphone is being played into the loopback device.</extracomment>
        <translation>正在接收手机麦克风的声音</translation>
    </message>
    <message>
        <source>bt_lost</source>
        <extracomment>Status: writing to the phone failed; the connection was closed.</extracomment>
        <translation>蓝牙连接已断开</translation>
    </message>
    <message>
        <source>output_error</source>
        <extracomment>Status: the audio output failed; the connection was closed.</extracomment>
        <translation>音频输出失败</translation>
    </message>
    <message>
        <source>starting</source>
        <extracomment>Menu: first row before any status is known.</extracomment>
        <translation>正在启动…</translation>
    </message>
    <message>
        <source>input</source>
        <extracomment>Menu: informational row saying what the application is.</extracomment>
        <translation>手机麦克风和键盘</translation>
    </message>
    <message>
        <source>driver</source>
        <extracomment>Menu: opens the web page on setting up the loopback device. Shown only while it is missing.</extracomment>
        <translation>设置回环音频设备…</translation>
    </message>
    <message>
        <source>open_sound</source>
        <extracomment>Menu: opens the desktop's sound settings.</extracomment>
        <translation>声音设置…</translation>
    </message>
    <message>
        <source>language</source>
        <extracomment>Menu: the interface language submenu.</extracomment>
        <translation>语言</translation>
    </message>
    <message>
        <source>system</source>
        <extracomment>Menu: language submenu entry that follows the system language.</extracomment>
        <translation>跟随系统</translation>
    </message>
    <message>
        <source>restart</source>
        <extracomment>Menu: publishes the Bluetooth service again.</extracomment>
        <translation>重启蓝牙服务</translation>
    </message>
    <message>
        <source>quit</source>
        <extracomment>Menu: quits the application.</extracomment>
        <translation>退出 Korvane</translation>
    </message>
    <message>
        <source>detected</source>
        <extracomment>Prompt headline while the phone streams.</extracomment>
        <translation>检测到手机麦克风</translation>
    </message>
    <message>
        <source>mic_off</source>
        <extracomment>Prompt headline after the phone's stream ended.</extracomment>
        <translation>手机麦克风已关闭</translation>
    </message>
    <message>
        <source>switch_to</source>
        <extracomment>Prompt body: proposes "BlackHole 2ch" (carrying the phone's microphone) as the default input.</extracomment>
        <translation>要将“BlackHole 2ch”（手机麦克风）设为默认输入设备吗？</translation>
    </message>
    <message>
        <source>restore</source>
        <extracomment>Prompt body: %1 is the display name of the input device to switch back to.</extracomment>
        <translation>手机麦克风音频传输已结束。要将输入设备切换回“%1”吗？</translation>
    </message>
    <message>
        <source>missing</source>
        <extracomment>Prompt body: no previous or built-in input exists; the user should pick one in the sound settings.</extracomment>
        <translation>找不到之前使用的输入设备或内置输入设备。请在“声音设置”中选择输入设备。</translation>
    </message>
    <message>
        <source>later</source>
        <extracomment>Prompt button: closes the prompt.</extracomment>
        <translation>稍后</translation>
    </message>
    <message>
        <source>switch</source>
        <extracomment>Prompt button: switches the default input.</extracomment>
        <translation>切换</translation>
    </message>
    <message>
        <source>sound</source>
        <extracomment>Prompt button: opens the sound settings.</extracomment>
        <translation>声音设置</translation>
    </message>
    <message>
        <source>no_tray</source>
        <extracomment>Notification summary: no system tray exists, so the status icon cannot be shown.</extracomment>
        <translation>Korvane 无法在面板上显示图标</translation>
    </message>
    <message>
        <source>no_tray_gnome</source>
        <extracomment>Notification body on GNOME: how to get tray icons (the AppIndicator extension).</extracomment>
        <translation>GNOME 只有在启用 AppIndicator 扩展后才会显示正在运行的应用的图标。请安装 gnome-shell-extension-appindicator，在“扩展”中启用它，然后注销并重新登录。</translation>
    </message>
    <message>
        <source>no_tray_other</source>
        <extracomment>Notification body on other desktops: how to get tray icons.</extracomment>
        <translation>此桌面没有显示托盘图标的位置，因此无法打开 Korvane 的菜单。请在面板上添加系统托盘（状态通知区域）。</translation>
    </message>
</context>
</TS>
