<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Dialog</name>
    <message><source>验证UKey密码</source><translation>验证UKey密码</translation></message>
    <message><source>请输入Pin码</source><translation>请输入Pin码</translation></message>
    <message><source>确定</source><translation>确定</translation></message>
</context>
<context>
    <name>ChangPinDialog</name>
    <message><source>修改UKey密码</source><translation>修改UKey密码</translation></message>
    <message><source>原始密码</source><translation>原始密码</translation></message>
    <message><source>新的密码</source><translation>新的密码</translation></message>
    <message><source>再次输入</source><translation>再次输入</translation></message>
    <message><source>密码强度</source><translation>密码强度</translation></message>
    <message><source>确定</source><translation>确定</translation></message>
</context>
<context>
    <name>SetPinDialog</name>
    <message><source>设置UKey密码</source><translation>设置UKey密码</translation></message>
    <message><source>输入密码</source><translation>输入密码</translation></message>
    <message><source>再次输入</source><translation>再次输入</translation></message>
    <message><source>密码强度</source><translation>密码强度</translation></message>
    <message><source>确定</source><translation>确定</translation></message>
</context>
<context>
    <name>SoftKeyboardDialog</name>
    <message><source>关闭</source><translation>关闭</translation></message>
    <message><source>清空</source><translation>清空</translation></message>
    <message><source>删除</source><translation>删除</translation></message>
    <message><source>确定</source><translation>确定</translation></message>
</context>
</TS>
