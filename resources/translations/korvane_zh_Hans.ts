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
        <translation>仅支持文本和 Fn 键（未找到“BlackHole 2ch”）</translation>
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
        <translation>重新注册蓝牙服务</translation>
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
        <extracomment>Notification body on other desktops: how to get tray icons; short enough for a banner (two lines).</extracomment>
        <translation>请在面板上添加系统托盘（状态通知区域），以打开 Korvane 的菜单。</translation>
    </message>
    <message>
        <source>fn_access_title</source>
        <extracomment>Notification title: Korvane may not open /dev/uinput, so it cannot press the Fn key.</extracomment>
        <translation>Korvane 需要按下 Fn 键的权限</translation>
    </message>
    <message>
        <source>fn_access_body</source>
        <extracomment>Notification body: how to give Korvane access to /dev/uinput.</extracomment>
        <translation>Korvane 无法打开 /dev/uinput 来按下 Fn 键。请加载 uinput 模块（sudo modprobe uinput），并确认 udev 规则 70-korvane-uinput.rules 位于 /usr/lib/udev/rules.d 或 /etc/udev/rules.d 中，然后重新登录并重新连接手机。也可以将你的用户加入“input”组。</translation>
    </message>
    <message>
        <source>page_title</source>
        <extracomment>Set-up page: the browser's title.</extracomment>
        <translation>Korvane：设置回环设备“BlackHole 2ch”</translation>
    </message>
    <message>
        <source>page_heading</source>
        <extracomment>Set-up page: the heading.</extracomment>
        <translation>设置回环设备“BlackHole 2ch”</translation>
    </message>
    <message>
        <source>page_intro</source>
        <extracomment>Set-up page: what the loopback device is. HTML.</extracomment>
        <translation>Korvane 会把手机麦克风的声音播放到一个回环设备中。任何从名为 &lt;strong&gt;BlackHole 2ch&lt;/strong&gt; 的音频输入录音的程序（视频通话、录音软件、浏览器等）都能听到手机的声音。在 Linux 上，这个设备由声音服务器的两个模块组成：Korvane 向其中播放声音的 &lt;em&gt;null sink&lt;/em&gt;，以及建立在该 sink 监视器上的 &lt;em&gt;remap source&lt;/em&gt;，后者就是你在其他程序中选择的输入。它在 PulseAudio 和 PipeWire（通过其 PulseAudio 服务器 &lt;code&gt;pipewire-pulse&lt;/code&gt;）上的用法相同。</translation>
    </message>
    <message>
        <source>page_text_only</source>
        <extracomment>Set-up page: what works without the device.</extracomment>
        <translation>在设备创建之前，Korvane 仍然可以接收手机发送的文本和按键；菜单中会显示未找到“BlackHole 2ch”。</translation>
    </message>
    <message>
        <source>page_package_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>通过软件包安装时</translation>
    </message>
    <message>
        <source>page_package</source>
        <extracomment>Set-up page: the package creates the device; korvane-loopback creates it at once.</extracomment>
        <translation>Korvane 软件包会在声音服务器每次启动时为所有用户创建此设备，PipeWire 和 PulseAudio 均适用。如果刚安装后找不到该设备，请注销并重新登录，或者使用 Korvane 附带的辅助工具立即为当前会话创建：</translation>
    </message>
    <message>
        <source>page_helper</source>
        <extracomment>Set-up page: where the helper's options are. HTML.</extracomment>
        <translation>&lt;code&gt;korvane-loopback --help&lt;/code&gt; 会列出它的选项。</translation>
    </message>
    <message>
        <source>page_manual_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>手动创建（仅限当前会话）</translation>
    </message>
    <message>
        <source>page_manual</source>
        <extracomment>Set-up page: introduces two pactl commands.</extracomment>
        <translation>在终端中以你自己的用户身份（不要用 root）运行以下两条命令：</translation>
    </message>
    <message>
        <source>page_quotes</source>
        <extracomment>Set-up page: why the quotes and norewinds=1 matter. HTML.</extracomment>
        <translation>&lt;code&gt;pactl&lt;/code&gt; 必须收到每个属性列表两侧的双引号，因此请严格按照所示保留外层引号和转义的内层引号；否则模块将无法加载。&lt;code&gt;norewinds=1&lt;/code&gt; 也很重要：没有它，每段音频流开头的部分可能会丢失。</translation>
    </message>
    <message>
        <source>page_check</source>
        <extracomment>Set-up page: introduces the commands that check for the input.</extracomment>
        <translation>检查输入设备是否已存在：</translation>
    </message>
    <message>
        <source>page_restart</source>
        <extracomment>Set-up page: Korvane notices the device after a restart of its service.</extracomment>
        <translation>然后在 Korvane 的菜单中选择“重新注册蓝牙服务”（或重启 Korvane）：它会显示正在等待手机连接。</translation>
    </message>
    <message>
        <source>page_remove</source>
        <extracomment>Set-up page: introduces the commands that remove the device.</extracomment>
        <translation>要删除此设备，请按编号卸载这两个模块，先卸载 remap source：</translation>
    </message>
    <message>
        <source>page_pulse_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>在 PulseAudio 上永久设置</translation>
    </message>
    <message>
        <source>page_pulse</source>
        <extracomment>Set-up page: a user's own default.pa, needed only without the package. HTML.</extracomment>
        <translation>仅在未使用软件包（从源代码安装）时需要。创建 &lt;code&gt;~/.config/pulse/default.pa&lt;/code&gt;，内容如下（第一行用于保留系统自身的配置）：</translation>
    </message>
    <message>
        <source>page_pulse_restart</source>
        <extracomment>Set-up page: restarting PulseAudio. HTML.</extracomment>
        <translation>每条 &lt;code&gt;load-module&lt;/code&gt; 命令各占一行，不要换行。然后重启 PulseAudio（它会自动重新启动），或者注销并重新登录：</translation>
    </message>
    <message>
        <source>page_pipewire_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>在 PipeWire 上永久设置</translation>
    </message>
    <message>
        <source>page_pipewire_which</source>
        <extracomment>Set-up page: how to tell PipeWire from PulseAudio. HTML.</extracomment>
        <translation>查看你使用的是哪种服务器：在 PipeWire 上，&lt;code&gt;pactl info | grep "Server Name"&lt;/code&gt; 会显示“PulseAudio (on PipeWire …)”。</translation>
    </message>
    <message>
        <source>page_pipewire</source>
        <extracomment>Set-up page: a user's own pipewire-pulse drop-in, needed only without the package. HTML.</extracomment>
        <translation>仅在未使用软件包（从源代码安装）时需要。让 &lt;code&gt;pipewire-pulse&lt;/code&gt; 每次启动时加载这两个模块：创建 &lt;code&gt;~/.config/pipewire/pipewire-pulse.conf.d/korvane-loopback.conf&lt;/code&gt;：</translation>
    </message>
    <message>
        <source>page_pipewire_restart</source>
        <extracomment>Set-up page: introduces the command that restarts pipewire-pulse.</extracomment>
        <translation>然后重启它：</translation>
    </message>
    <message>
        <source>page_use_heading</source>
        <extracomment>Set-up page: section heading.</extracomment>
        <translation>使用方法</translation>
    </message>
    <message>
        <source>page_use_prompt</source>
        <extracomment>Set-up page: the prompts that switch the default input.</extracomment>
        <translation>以麦克风模式连接手机。手机的声音首次到达时，Korvane 会询问是否将“BlackHole 2ch”设为默认输入设备；手机断开连接时，它会询问是否切换回原来的输入设备。</translation>
    </message>
    <message>
        <source>page_use_settings</source>
        <extracomment>Set-up page: choosing the input by hand.</extracomment>
        <translation>你也可以在声音设置（Korvane 菜单中的“声音设置…”）或录音程序中手动选择输入设备。</translation>
    </message>
    <message>
        <source>page_use_monitor</source>
        <extracomment>Set-up page: the devices not to choose.</extracomment>
        <translation>不要把“BlackHole 2ch Output”选作扬声器，也不要把它的监视器选作输入：它们只负责把手机的声音传送到“BlackHole 2ch”。</translation>
    </message>
    <message>
        <source>no_tray_gnome_extension</source>
        <extracomment>Notification body on GNOME: how to get tray icons (the AppIndicator extension); short enough for a banner (two lines).</extracomment>
        <translation>请启用 AppIndicator 扩展（gnome-shell-extension-appindicator）以显示 Korvane 的图标。</translation>
    </message>
    <message>
        <source>no_tray_open_page</source>
        <extracomment>Notification button on GNOME: opens the web page of the AppIndicator extension.</extracomment>
        <translation>打开扩展页面</translation>
    </message>
</context>
</TS>
