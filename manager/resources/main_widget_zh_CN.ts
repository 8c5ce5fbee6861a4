<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>MainWidget</name>
    <message>
        <source>管理工具版本 9.0.2</source>
        <translation>管理工具版本 9.0.5-32</translation>
    </message>
    <message>
        <source>Copyright © 2016-2020 科维恩信息技术有限公司 版权所有</source>
        <translation>Copyright © 2016-2024 科维恩信息技术有限公司 版权所有</translation>
    </message>
</context>
</TS>
